// Resource and control identifiers of the Windows program; the numbers are
// fixed (other tools find the dialogs and controls by them).
#pragma once

#define IDD_ABOUT 100
#define IDS_ABOUT_ENTRY 101
#define IDD_MAIN 102
#define IDI_PROGRAM 128
#define IDB_BANNER 129
#define IDR_SIGNATURES_A 130
#define IDR_SIGNATURES_B 131
#define IDD_UPDATE 132

#define IDC_START_STOP 1000
#define IDC_EXIT 1001
#define IDC_BANNER 1002
#define IDC_WEB_SITE 1003
#define IDC_STATUS 1004
#define IDC_DETECTIONS 1005
#define IDC_CHECK_UPDATE 1006

// The about entry of the system menu.
#define IDM_ABOUT 0x0010
