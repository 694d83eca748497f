/* Resource ids shared by the .rc files and the C++ code (src/gui). */
#ifndef KOVI_RESOURCE_H
#define KOVI_RESOURCE_H

/* The program's icon: windows of the dialogs and the default message box. */
#define IDI_KOVI 101

/*
 * Dialog templates 102 to 115: the installer, remover and editor windows and
 * the pages of their tabs, each in English (1033, or language-neutral for
 * pages 108 to 112), French (1036) and Italian (1040) with the same control
 * ids.  One block per dialog; beside each edit, the capacity in characters
 * (terminator included) of the buffer its text is read into.
 */

/* Buttons 1 and 2 of the installer and editor are IDOK and IDCANCEL. */

/* 102 installer, 104 editor: tab control, service name and the two buttons. */
#define IDD_INSTALL 102
#define IDD_EDIT 104
#define IDC_TABS 1001
#define IDC_NAME 1005 /* 256 */

/* 103 remover. */
#define IDD_REMOVE 103
#define IDC_REMOVE 1007
/*      IDC_NAME 1005    256 */

/* 105 Application page. */
#define IDD_APPLICATION 105
#define IDC_PATH 1000        /* 32767 */
#define IDC_BROWSE 1003
#define IDC_ARGUMENTS 1004   /* 16383 */
#define IDC_DIR 1024         /* 32755 */
#define IDC_BROWSE_DIR 1025

/* 113 Service page: the image path of a service this program does not run. */
#define IDD_NATIVE 113
/*      IDC_PATH 1000        32767, shown only */

/* 106 Details page. */
#define IDD_DETAILS 106
#define IDC_DISPLAYNAME 1033 /* 256 */
#define IDC_DESCRIPTION 1034 /* 16383 */
#define IDC_STARTUP 1035

/* 107 Log on page. */
#define IDD_LOGON 107
#define IDC_LOCALSYSTEM 1036
#define IDC_INTERACT 1037
#define IDC_ACCOUNT 1038
#define IDC_USERNAME 1039    /* its text length + 1 */
#define IDC_PASSWORD1 1040   /* the password length + 1 */
#define IDC_PASSWORD2 1041   /* the password length + 1 */

/* 115 Dependencies page. */
#define IDD_DEPENDENCIES 115
#define IDC_DEPENDENCIES 1046 /* its text length + 2 */

/* 114 Process page. */
#define IDD_PROCESS 114
#define IDC_PRIORITY 1042
#define IDC_AFFINITY_ALL 1043
#define IDC_AFFINITY 1044
#define IDC_CONSOLE 1045

/* 111 Shutdown page. */
#define IDD_SHUTDOWN 111
#define IDC_METHOD_CONSOLE 1008
#define IDC_METHOD_WINDOW 1009
#define IDC_METHOD_THREADS 1010
#define IDC_METHOD_TERMINATE 1011
#define IDC_KILL_CONSOLE 1012 /* a number */
#define IDC_KILL_WINDOW 1013  /* a number */
#define IDC_KILL_THREADS 1014 /* a number */

/* 110 Exit actions page. */
#define IDD_APPEXIT 110
#define IDC_THROTTLE 1021     /* a number */
#define IDC_APPEXIT 1022
#define IDC_RESTART_DELAY 1023 /* a number */

/* 108 I/O page. */
#define IDD_IO 108
#define IDC_STDIN 1015        /* 32767 */
#define IDC_STDOUT 1016       /* 32767 */
#define IDC_STDERR 1017       /* 32767 */
#define IDC_BROWSE_STDIN 1018
#define IDC_BROWSE_STDOUT 1019
#define IDC_BROWSE_STDERR 1020

/* 109 File rotation page. */
#define IDD_ROTATION 109
#define IDC_REPLACE_FILES 1028
#define IDC_ROTATE 1029
#define IDC_ROTATE_ONLINE 1030
#define IDC_ROTATE_SECONDS 1031 /* a number */
#define IDC_ROTATE_BYTES_LOW 1032 /* a number */

/* 112 Environment page. */
#define IDD_ENVIRONMENT 112
#define IDC_ENVIRONMENT 1026  /* its text length + 2 */
#define IDC_ENVIRONMENT_REPLACE 1027

/* Labels, group boxes and units carry no id of their own. */
#define IDC_LABEL (-1)

#endif
