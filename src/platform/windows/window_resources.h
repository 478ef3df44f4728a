// Identifiers of the resources compiled into the window program: the
// application icon and the front end's files (RCDATA).
#pragma once

#define BRENIX_IDI_APP_ICON 1
#define BRENIX_IDR_UI_INDEX_HTML 101
#define BRENIX_IDR_UI_APP_JS 102
#define BRENIX_IDR_UI_LOGO_PNG 103
