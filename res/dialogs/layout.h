/*
 * Layout shared by the dialog templates of every language, in dialog units.
 * The pages sit over the display area of the tab control of the installer
 * and editor; each frames its controls with a group box of the same size.
 */
#ifndef KOVI_LAYOUT_H
#define KOVI_LAYOUT_H

/* Window styles: the main windows and the tab pages. */
#define KOVI_MAIN_STYLE (DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU)
#define KOVI_PAGE_STYLE (DS_SETFONT | DS_FIXEDSYS | DS_CONTROL | WS_CHILD | WS_VISIBLE)

/* A page: its place in the main window and its size. */
#define KOVI_PAGE_X 9
#define KOVI_PAGE_Y 20
#define KOVI_PAGE_W 261
#define KOVI_PAGE_H 75

/* The group box framing a page's controls. */
#define KOVI_GROUP_X 4
#define KOVI_GROUP_Y 2
#define KOVI_GROUP_W 253
#define KOVI_GROUP_H 71

/* Inside the group box: the left edge of labels and full-width fields, and
   the right edge of the fields. */
#define KOVI_LEFT 10
#define KOVI_RIGHT 254

/* Rows: an edit is 12 high, a label 8 high and 2 lower than its edit, a
   check box 10 high and 1 lower; a "..." button is 15 by 14 and 1 higher. */
#define KOVI_EDIT_H 12
#define KOVI_LABEL_H 8
#define KOVI_CHECK_H 10
#define KOVI_BROWSE_W 15
#define KOVI_BROWSE_H 14

/* Numbers: wide enough for 4294967295. */
#define KOVI_NUMBER_W 46

/* Edit styles. */
#define KOVI_TEXT (ES_AUTOHSCROLL)
#define KOVI_NUMBER (ES_AUTOHSCROLL | ES_NUMBER)
#define KOVI_SECRET (ES_AUTOHSCROLL | ES_PASSWORD)
#define KOVI_LINES (ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL)

#endif
