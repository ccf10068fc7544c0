// The fallback X resources of the console (application class "Hvx").
#pragma once

// NULL-ended, as XtAppSetFallbackResources takes it.
char **GuiHost_FallbackResources(void);
int GuiHost_FallbackResourceCount(void);
