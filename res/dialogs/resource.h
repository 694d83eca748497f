/* Resource ids shared by the .rc files and the C++ code (src/gui). */
#ifndef KOVI_RESOURCE_H
#define KOVI_RESOURCE_H

/* The program's icon: windows of the dialogs and the default message box. */
#define IDI_KOVI 101

/*
 * Ids 102 to 115 are reserved for the dialog templates: the installer,
 * remover and editor windows and the pages of their tabs.  Each dialog's
 * id and control ids belong here, one block per dialog.
 */

#endif
