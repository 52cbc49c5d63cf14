/*
 * Generates the console program's main, which creates and runs wdog.
 */
#include "app/wdog.h"

wxIMPLEMENT_APP_CONSOLE(wdog);
