// Url: every web address the console shows or opens.
//
// Addresses are built from a table of pieces joined along parent links (row 0 is the
// empty root; rows 1 and 2 the HTTP and HTTPS scheme prefixes; rows 3 and 4 the web
// host, the preference "url.webHost"), with optional query parameters whose names and
// values are URL-escaped.
#pragma once

// Query parameters; a row's parameter mask has bit i for parameter i.
constexpr int URL_PARAM_LOGFILE = 1;       // "logFile": the current log file
constexpr int URL_PARAM_CORELOCATION = 2;  // "coreLocation"

// The address of row id (0-16, 18-21) with its parameters that have a value when
// withParameters is TRUE; owned by the caller; NULL for any other id.
char *Url_Get(int id, bool withParameters);
// Replaces parameter i's value by a copy (NULL clears it); other i are ignored.
void Url_SetParam(int i, const char *value);
void Url_ResetParams(void);
