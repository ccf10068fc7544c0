"""The message catalog as the Python stand-in peers know it.

Written from the protocol's own notation, apart from the C++ table, so that a typo on
either side shows when the two are compared (tests/ipc/catalog_test.cpp runs
`python3 catalog.py --dump` and compares the lines row by row).

Each row: id, name, kind, format ("-" for none), destination thread type (a "!" when
the sender must name the peer), sender set, and what the console and the display
program do with it (S sends, H handles). Sender sets:
  any  every sender
  L    local processes: QEL process, local console, local display program, role 0x200000
  L+r  L and the remote console, for what the remote set-up really sends
  L+R  L and the remote display program, for the power messages a server's display
       program sends to its clients
  U    user interfaces: local and remote console, control client
  M    display programs, local and remote
  R    the remote display program
  Q    the QEL process
Rows of NAME_ONLY are known by id and name only: registered so that the id is known,
sent and handled by neither program, with no sender allowed.
"""

import sys

ASYNC = 0x1291
UNSAFE_CALL = 0x1292
SAFE_CALL = 0x1293

ROLE_QEL = 0x10000
ROLE_LOCAL_UI = 0x20000
ROLE_REMOTE_UI = 0x40000
ROLE_LOCAL_MKS = 0x80000
ROLE_REMOTE_MKS = 0x100000
ROLE_LOCAL_OTHER = 0x200000
ROLE_CONTROL = 0x400000
ROLE_SERVER = 0x800000

SENDER_SETS = {
    'any': 0xffffffff,
    'L': ROLE_QEL | ROLE_LOCAL_UI | ROLE_LOCAL_MKS | ROLE_LOCAL_OTHER,
    'L+r': ROLE_QEL | ROLE_LOCAL_UI | ROLE_LOCAL_MKS | ROLE_LOCAL_OTHER | ROLE_REMOTE_UI,
    'L+R': ROLE_QEL | ROLE_LOCAL_UI | ROLE_LOCAL_MKS | ROLE_LOCAL_OTHER | ROLE_REMOTE_MKS,
    'U': ROLE_LOCAL_UI | ROLE_REMOTE_UI | ROLE_CONTROL,
    'M': ROLE_LOCAL_MKS | ROLE_REMOTE_MKS,
    'R': ROLE_REMOTE_MKS,
    'Q': ROLE_QEL,
    'none': 0,
}

KINDS = {'async': ASYNC, 'unsafe': UNSAFE_CALL, 'safe': SAFE_CALL}

# Use bits, as in the C++ table.
CONSOLE_SENDS = 1
CONSOLE_HANDLES = 2
DISPLAY_SENDS = 4
DISPLAY_HANDLES = 8
NAME_ONLY = 16

ROWS = """
1    QEL_Version                            safe    <s<s<v                     1   any  S   -
2    QEL_Farewell                           safe    -                            1   any  S   -
3    IPC_Version                            safe    <d                         0!  any  SH  SH
4    IPC_Farewell                           safe    -                            0!  any  SH  SH
133  Disk_CreatePlainDisk                   async   >s>d>d>d>d>b               1   U    S   -
134  Disk_GetPlainParams                    safe    >s<d<d<d<d<b<s             1   U    S   -
135  Disk_GetPlainFileParams                safe    >s>s>d<d<d<d<d<b<s         1   U    S   -
137  Disk_SafeRawDiskGetInfo                safe    >s<b<s                     1   U    S   -
139  Disk_BigCOWDiskCheck                   async   >s>d                       1   U    S   -
140  Disk_BigCOWDiskShrink                  async   >s                         1   U    S   -
141  Disk_PlainDiskGetDeviceParams          safe    >s>s<d<d<d<d<b<s           1   U    S   -
142  Disk_SafeRawDiskSave                   async   >s>b                       1   U    S   -
143  Disk_SafeRawDiskLoad                   safe    >s<b<b<s                   1   U    S   -
160  Keyboard_InsertKeyEvent                async   >d>d                       1   L    -   S
161  Keyboard_InsertMouseEvent              async   >d>d>d>d>d>d>d             1   L    -   S
190  SVGA_ClearChangeMap                    async   -                            1   L    -   S
191  PCISvga_ForceEnabled                   async   -                            1   L    -   S
192  SVGA_ReturnSuccess                     async   >d                         1   L    -   S
193  SVGAUI_Init                            async   -                            8   L    -   H
194  SVGAUI_Exit                            async   -                            8   L    -   H
195  SVGAUI_SharedArea                      async   -                            8   L    -   H
196  SVGAUI_PowerOn                         async   -                            8   L    -   H
197  SVGAUI_ChangeFBGeometry                safe    >d>d>d>d<a                 8   L    -   H
198  SVGAUI_CursorOff                       safe    <v                         8   L    -   H
199  SVGAUI_RestoreCursor                   safe    <v                         8   L    -   H
200  SVGAUI_DisplayCursorBypass             safe    <v                         8   L    -   H
201  SVGAUI_GetShmPath                      safe    <s                         8   L    -   H
202  SVGAUI_MapShared                       async   -                            8   L    -   H
203  SVGAUI_PowerOff                        async   -                            8   L    -   H
204  SVGAUI_EstimateFBSize                  safe    <d                         8   L    -   H
205  SVGAUI_GetCapabilities                 safe    <a                         8   L    -   H
206  SVGAUI_UnmapMemory                     async   -                            8   L    -   H
207  SVGAUI_ResizeWindow                    async   -                            8   L    -   H
208  SVGAUI_UpdateColormap                  async   -                            8   L    -   H
209  SVGAUI_UpdateDisplay                   async   >d                         8   L    -   H
210  SVGAUI_GetFBOffset                     safe    >d>d<d                     8   L    -   H
211  SVGAUI_GetBytesPerLine                 safe    >d>d<d                     8   L    -   H
212  SVGAUI_GetFIFOData                     safe    >d>d<a                     8   L    -   H
213  SVGAUI_AllocFIFOData                   safe    >d<a                       8   L    -   H
214  SVGAUI_PutFIFOData                     safe    >d>d<a                     8   L    -   H
215  SVGAUI_GetObjTypes                     safe    >d>d>d<a                   8   L    -   H
216  SVGAUI_PutObjTypes                     safe    >d>d>d<a                   8   L    -   H
217  SVGAUI_GetBitmapDimensions             safe    >d>d<d<d<v                 8   L    -   H
218  SVGAUI_GetBitmapData                   safe    >d>d>d>d<a                 8   L    -   H
219  SVGAUI_PutBitmap                       safe    >d>d>d>d<a                 8   L    -   H
220  SVGAUI_PutBitmapData                   safe    >d>d>d>d<a                 8   L    -   H
221  SVGAUI_GetPixmapDimensions             safe    >d>d<d<d<d<v               8   L    -   H
222  SVGAUI_GetPixmapData                   safe    >d>d>d>d<a                 8   L    -   H
223  SVGAUI_PutPixmap                       safe    >d>d>d>d>d<a               8   L    -   H
224  SVGAUI_PutPixmapData                   safe    >d>d>d>d<a                 8   L    -   H
225  SVGAUI_GetCursorDimensions             safe    >d>d<d<d<d<d<d<v           8   L    -   H
226  SVGAUI_GetCursorData                   safe    >d>d>d>d<a                 8   L    -   H
227  SVGAUI_PutCursor                       safe    >d>d>d>d>d>d>d<a           8   L    -   H
228  SVGAUI_PutCursorData                   safe    >d>d>d>d<a                 8   L    -   H
230  VGA_ReturnSuccess                      async   >d                         1   L    -   S
231  VGAUIInit                              async   -                            8   L    -   H
232  VGAUIExit                              async   -                            8   L    -   H
233  VGAUIPowerOn                           async   -                            8   L    -   H
234  VGAUIPowerOff                          async   -                            8   L    -   H
240  IPCTest_AtomicIn                       async   >d>d>f>l>s>b               6!  L    H   -
241  IPCTest_AtomicOut                      unsafe  <a<d<f<l<s<b<v             6!  L    H   -
242  IPCTest_AtomicMixed1                   unsafe  >d>s>l<f<a<b<d             6!  L    H   -
243  IPCTest_AtomicMixed2                   unsafe  >f>d>b<d<l<s<f             6!  L    H   -
244  IPCTest_ArrayMixed1                    unsafe  *f>d*a>d>b<d<l<s<f         6!  L    H   -
245  IPCTest_ArrayMixed2                    unsafe  >f*s>d>d>b&d<d&l<d&s<d<f   6!  L    H   -
246  IPCTest_ArrayMixed3                    unsafe  >b>d*l>d&f<d&a<d<s<d       6!  L    H   -
247  IPCTest_ReturnInt                      unsafe  >d<d                       6!  L    H   -
248  IPCTest_ReturnDouble                   unsafe  >f<f                       6!  L    H   -
249  IPCTest_ReturnString                   unsafe  >s<s                       6!  L    H   -
250  QELferPrintIPCStats                    async   >d                         0!  L    H   H
260  MemHostGetFileName                     safe    <s<d<v                     1   L    S   S
261  MemGetOffset                           safe    >s<d                       1   L    S   S
270  QELfer_NOP                             async   -                            0!  L    SH  SH
271  IPC_CallerID                           safe    <d                         0!  any  SH  SH
272  IPC_GetCurrentThreadID                 safe    <d                         0!  any  SH  SH
273  IPC_GetThreadIDUsername                safe    >d<s                       0!  any  H   H
280  MKSMain_PowerOn                        async   -                            8   L+R  -   SH
281  MKSMain_PowerOff                       async   -                            8   L+R  -   SH
282  MKSMain_SetExpectUIToDie               safe    >d                         8   any  S   H
283  MKSMain_DoExit                         async   -                            8   any  S   H
284  MKSMain_ChangeDirectory                async   >s                         8   L    -   H
285  MKS_PowerOn                            async   -                            8   L    -   H
286  MKS_Finalize                           async   -                            8   L    -   H
287  MKS_PowerOff                           async   -                            8   L    -   H
288  MKS_Farewell                           safe    -                            8   L    -   H
289  MKS_SetLEDs                            async   >d                         8   L    -   H
290  MKS_SetMouseParams                     async   >d>d                       8   L    -   H
291  MKS_Beep                               async   >d>d>d                     8   L    -   H
292  MKS_EnableSVGA                         async   >d                         8   L    -   H
293  MKS_LastKeyStillDown                   safe    <a                         8   L    -   H
294  MKS_RequestFullScreen                  async   >s>s                       8   L+r  S   H
295  MKS_FullScreen                         async   >d>d                       8   L    -   H
296  MKS_Grab                               async   >d                         8   U    S   H
297  MKS_IsGrabbed                          safe    <a                         8   U    -   H
298  MKSKB_ReleaseAllKeys                   async   -                            8   L    -   H
299  MKSKB_SendControlAltDelete             async   >d                         8   L+r  S   H
300  MKS_Release                            safe    >d>d<v                     8   any  S   H
301  MKS_OnPaint                            async   >d>d>d>d>d>d               8   any  -   H
302  MKS_ResizeView                         async   >d>d>d>d>d>d>d             8   any  -   H
303  MKS_SetFocus                           async   >d                         8   any  -   H
304  MKS_KillFocus                          async   >d                         8   any  -   H
305  MKS_SetDisplayParams                   async   >s>d>d                     8   any  -   H
306  MKSBackdoorGetPtr                      async   -                            8   L    -   H
307  MKSBackdoorSetPtr                      async   >d>d                       8   L    -   H
308  MKSBackdoorGetSelLength                async   -                            8   L    -   H
309  MKSBackdoorGetNextPiece                async   -                            8   L    -   H
310  MKSBackdoorSetSelLength                async   >d                         8   L    -   H
311  MKSBackdoorSetNextPiece                async   >d                         8   L    -   H
312  MKSBackdoorGetGUIOptions               async   -                            8   L    -   H
313  MKSBackdoorSetGUIOptions               async   >d                         8   L    -   H
314  MKSBackdoorGetScreenSize               async   -                            8   L    -   H
315  MKS_QELTestPost                        async   -                            8   U    -   H
316  MKS_TestPost                           async   -                            8   U    -   H
320  MKSServer_RequestInitial               async   -                            8   R    -   SH
321  MKSServer_RequestUpdate                async   >d>d                       8   R    -   SH
322  MKSServer_RequestKeyboard              async   >d>d                       8   R    -   SH
323  MKSServer_RequestMouse                 async   >d>d>d>d>d>d>d             8   R    -   SH
324  MKSServer_UpdateSelection              async   >d*d>d                     8   R    -   SH
325  MKSServer_ClearSelection               async   -                            8   R    -   SH
326  MKSServer_GrabXY                       async   >d>d>d>d                   8   R    -   SH
327  MKSServer_Focus                        async   >d                         8   R    -   SH
328  MKSServer_QELTestPost                  async   -                            8   R    -   SH
329  MKSClient_ReceiveFBLayout              async   >d>d>d>d>d>d>d>d>d>d>d>d>d 8   M    -   SH
330  MKSClient_ReceiveFBUpdate              async   >d>d>d>d*d>d               8   M    -   SH
331  MKSClient_ReceiveRectRLE               async   >d>d>d>d*d>d               8   M    -   SH
332  MKSClient_ReceiveRectHextile           async   >d>d>d>d*d>d               8   M    -   SH
333  MKSClient_ReceiveFBCMapUpdate          async   >d>d*d>d                   8   M    -   SH
334  MKSClient_ReceiveRectFill              async   >d>d>d>d>d>d               8   M    -   SH
335  MKSClient_ReceiveRectCopy              async   >d>d>d>d>d>d>d             8   M    -   SH
336  MKSClient_ReceiveDefineCursor          async   >d>d>d>d>d>d>d*d>d         8   M    -   SH
337  MKSClient_ReceiveDisplayCursor         async   >d>d>d>d                   8   M    -   SH
338  MKSClient_ReceiveDisplayCursorBypass   async   >d>d>d>d>d>d               8   M    -   SH
339  MKSClient_ReceiveUpdateStart           async   >d>d                       8   M    -   SH
340  MKSClient_ReceiveUpdateEnd             async   >d>d                       8   M    -   SH
341  MKSClient_GetSelection                 async   -                            8   M    -   SH
342  MKSClient_SetSelection                 async   >d*d>d                     8   M    -   SH
343  MKS_ClientBackdoorSetPtr               async   >d>d                       8   M    -   SH
344  MKS_ClientSetLEDs                      async   >d                         8   M    -   SH
345  MKS_ClientSetMouseParams               async   >d>d                       8   M    -   SH
350  Gui_AppStateChangeStateCallback        async   >d>d                       2!  Q    H   -
351  Gui_DialogRemote                       async   >d>d>s*s>d>d               2!  Q    H   -
352  Gui_DialogRevoke                       async   >d>d>d                     2!  Q    H   -
353  GuiHost_GetDisplayParams               unsafe  <s<d<d<v                   6!  any  H   S
354  GuiHost_ToolInstallCallback            async   >d                         6!  any  H   -
355  GuiHost_MarkModified                   async   >d                         6!  any  H   -
356  GuiHost_UpdateSessionState             async   -                            6!  any  H   -
357  Gui_AddStatusMessageWithId             async   >s>d>d                     6!  any  H   S
358  Gui_RemoveStatusMessage2               async   >d>d                       6!  any  H   S
359  Gui_ReplaceStatusMessage2              async   >d>s>d                     6!  any  H   -
360  GuiHost_SetMRU                         async   >d*s>d                     6!  any  H   -
361  GuiHost_RegisterConfigurableDevice     async   >s                         6!  any  H   -
362  GuiHost_Connect                        async   >s>s                       6!  any  H   -
363  GuiHost_SetBusyCursor                  async   >d                         6!  any  H   -
364  GuiHost_SetUserName                    async   >s                         6!  any  H   -
365  GuiHost_GoToURL                        async   >s                         6!  any  H   -
366  GuiHost_HelpFor                        async   >s                         6!  any  H   -
367  GuiHost_AddLED                         async   >d>s>d                     6!  any  H   -
368  GuiHost_UpdateLED                      async   >d>d                       6!  any  H   -
369  GuiHost_RemoveLED                      async   >d                         6!  any  H   -
370  Gui_UpdatePaths                        async   >s>s>s>s                   6!  any  H   -
371  GuiHost_UpdateMHz                      async   >d                         6!  any  H   -
372  GuiHost_UpdateAppConfigFile            async   >s                         6!  any  H   -
373  Gui_Farewell                           safe    -                            6!  any  H   -
374  GuiHost_Configure                      async   -                            6!  any  H   -
375  GuiHost_FullScreenCallback             async   >d                         6!  any  H   S
376  GuiHost_ScrollTo                       async   >d>d                       6!  any  H   S
377  GuiHost_SetVTNumber                    async   >d                         6!  any  H   S
378  GuiHost_NotifyResize                   async   -                            6!  any  H   S
379  GuiHost_SetShellColormap               async   >d                         6!  any  H   S
380  GuiHost_Raise                          async   -                            6!  any  H   S
381  GuiHost_ResizeVmWindow                 async   >d                         6!  any  H   S
384  GuiHost_InitialDialogForget            async   -                            6!  any  H   -
385  GuiHost_InitialDialog                  async   *s>d                       6!  any  H   -
386  GuiHost_FileWizard                     async   -                            6!  any  H   -
387  GuiHost_FileOpen                       async   -                            6!  any  H   -
388  GuiHost_FileNew                        async   -                            6!  any  H   -
389  Gui_ChangeDirectory                    async   >s                         6!  any  H   -
390  GUISetScrollSizes                      async   >d>d                       6!  any  H   -
391  GUIFullScreen                          async   >d                         6!  any  H   -
392  GUIGrabInput                           async   >d                         6!  any  H   -
393  GuiHost_FileBrowseDirDone              safe    >d*s>d                     6!  any  H   -
394  GuiHost_FileBrowseFileDone             safe    >d*s>d                     6!  any  H   -
395  GuiHost_SetMemoryInfo                  safe    >d>d                       6!  any  H   -
396  Gui_SetFileExistence                   safe    >s>d>d                     6!  any  H   -
397  Gui_SetFreeSpace                       safe    >s>d>d>d                   6!  any  H   -
398  GuiHost_FloppyImageCreateDone          safe    >d                         6!  any  H   -
399  GuiHost_GetDiskInfoDone                safe    >s>d>d>d>d>s               6!  any  H   -
400  GuiHost_DiskCOWCreateDone              async   >d                         6!  any  H   -
401  GuiHost_DiskPlainCreateDone            safe    >d                         6!  any  H   -
402  GuiHost_ConfigRevert                   async   -                            6!  any  H   -
403  GuiHost_ChangeGeneration               async   >d>d                       6!  any  H   -
404  Gui_WarnCollision                      async   -                            6!  any  H   -
405  GuiHost_SetQELType                     safe    >d                         6!  any  H   -
406  GuiHost_PopupDevicePanel               async   >s                         6!  any  H   -
410  GuiMain_ServerMKSGone                  async   -                            6!  R    H   S
411  GuiMain_GetConnectionInfo              unsafe  <s<s<s<s<d<v               6!  M    H   S
412  GuiMain_SetExpectMKSToDie              safe    >d                         6!  L    H   -
413  GuiMain_DoExit                         async   -                            6!  L    H   -
420  Msg_PostBlocking                       unsafe  >d>s>s<v                   6!  any  H   S
421  Msg_PostRemote                         async   >d>s>s                     6!  any  H   -
422  Msg_ChooseFile                         unsafe  >s>s<s                     6!  any  H   -
423  Msg_QuestionRemote                     unsafe  *s>d>s<d                   6!  any  H   S
424  Msg_ProgressRemote                     unsafe  >s>d>d<d                   6!  any  H   -
425  Msg_HintRemote                         unsafe  >s>d<a<d                   6!  any  H   S
440  APM_GUIRequestSuspend                  async   >d                         1   U    S   -
441  APM_RequestResume                      async   -                            1   U    S   -
450  AppState_ChangeState                   async   >d>d                       1   U    S   -
451  AppState_QueryState                    safe    >d<d                       1   any  S   S
460  BarrierFirst                           safe    >s>d                       1   L    S   S
461  BarrierLast                            safe    >s>d                       1   L    S   S
462  BarrierBarrier                         safe    >s>s>d                     1   L    S   S
463  BarrierFail                            safe    >s                         1   L    S   S
464  BarrierDone                            safe    >d                         0!  L    H   H
475  Checkpoint_SaveAsCheckpoint            async   -                            1   L    S   -
480  ConfigGetString                        safe    >d>s>s<s<v                 1   any  S   S
481  ConfigGetAny                           safe    >d>s>s<s<v                 1   any  S   S
482  ConfigGetAsString                      safe    >d>s<s<v                   1   any  S   S
483  ConfigGetPathName                      safe    >s>s<s<v                   1   any  S   S
484  ConfigGetLong                          safe    >d>s>d<d<v                 1   any  S   S
485  ConfigGetTriState                      safe    >d>s>d<d<v                 1   any  S   S
486  ConfigGetBool                          safe    >d>s>d<a<v                 1   any  S   S
487  ConfigGetDouble                        safe    >d>s>f<f<v                 1   any  S   S
488  ConfigNotSet                           safe    >d>s<a<v                   1   any  S   S
489  ConfigSetString                        safe    >d>s>s<v                   1   any  S   S
490  ConfigSetAny                           safe    >d>s>s<v                   1   any  S   S
491  ConfigSetLong                          safe    >d>s>d<v                   1   any  S   S
492  ConfigSetTriState                      safe    >d>s>d<v                   1   any  S   S
493  ConfigSetBool                          safe    >d>s>d<v                   1   any  S   S
494  ConfigSetDouble                        safe    >d>s>f<v                   1   any  S   S
495  ConfigMarkModified                     async   >s                         1   any  S   S
498  Config_FileWasModified                 safe    <a                         1   any  S   -
499  ConfigFileIsPresent                    safe    <a                         1   any  S   S
510  Device_Connect                         async   >s>d                       1   any  S   -
511  Device_DisconnectAndEdit               async   >s                         1   any  S   -
530  Main_HasFocus                          async   >d                         1   L    -   S
532  Main_OpenConfig                        async   >s>d                       1   U    S   -
533  Main_SaveConfig                        async   >s>d                       1   U    S   -
534  Main_FileOpen                          async   -                            1   U    S   -
536  Main_UIThreadID                        safe    <d                         1   L    S   S
537  Main_MKSThreadID                       safe    <d                         1   L    S   S
540  MKSQEL_ReturnValue                     async   >d                         1   L    -   S
550  SharedAreaAllocIPC                     safe    >s>d<d                     1   L    S   S
560  ToolInstall_Begin                      async   -                            1   U    S   -
561  ToolInstall_End                        async   -                            1   U    S   -
573  Tools_AreRunning                       async   -                            1   any  -   S
580  QEL_Exit                               async   -                            1   L    S   S
583  QEL_RequestPowerOn                     async   -                            1   any  S   -
584  QEL_RequestPowerOff                    async   -                            1   any  S   -
585  QEL_RequestReset                       async   -                            1   any  S   -
586  QEL_RequestExit                        async   -                            1   any  S   -
589  QEL_TestPost                           async   -                            1   any  -   S
592  QEL_ProcessUIExitRequest               async   -                            1   any  S   -
593  QEL_SetConfigChanges                   async   >d>b                       1   any  S   -
594  QEL_GetConfigGeneration                safe    <d                         1   any  S   -
600  HUIPostX                               unsafe  >d>s>s<v                   1   any  -   S
601  HUIChoose                              unsafe  >s>s<s                     1   any  -   S
602  HUIQuestionX                           unsafe  *s>d>s<d                   1   any  -   S
603  HUIProgress                            unsafe  >s>d>d<d                   1   any  -   S
604  HUIHintX                               unsafe  >s>d<a<d                   1   any  -   S
608  HUI_InitialDialogRecv                  async   >d                         1   any  S   -
609  HUI_DialogReply                        async   >d>d>d                     1   any  S   -
610  HUI_Register                           safe    >d                         1   any  S   -
615  HUI_GetMemoryInfo                      safe    -                            1   any  S   -
616  HUI_GetFileExistence                   safe    >s>d                       1   any  S   -
617  HUI_GetFreeSpace                       safe    >s>d                       1   any  S   -
618  HUI_FloppyImageCreate                  safe    >s                         1   any  S   -
619  HUI_GetDiskInfo                        safe    >s                         1   any  S   -
620  HUI_DiskCOWCreate                      safe    >s>s>d>d                   1   any  S   -
621  HUI_GetQELType                         safe    -                            1   any  S   -
630  FileBrowse_Dir                         safe    >s                         1   any  S   -
631  FileBrowse_File                        safe    >s>s                       1   any  S   -
650  Preference_SetBool                     async   >d>s                       1   L+r  S   S
651  Preference_SetLong                     async   >d>s                       1   L+r  S   S
652  Preference_SetString                   async   >s>s                       1   L+r  S   S
653  Preference_GetBool                     safe    >d>s<a                     1   L+r  S   S
654  Preference_GetTriState                 safe    >d>s<d                     1   L+r  S   S
655  Preference_GetLong                     safe    >d>s<d                     1   L+r  S   S
656  Preference_GetString                   safe    >s>s<s                     1   L+r  S   S
657  Preference_ResetHints                  async   -                            1   U    S   S
660  LogSlaveSwitchFileStart                safe    -                            0!  L    H   H
661  LogSlaveSwitchFile                     safe    >s>d                       0!  L    H   H
662  LogUpdateState                         safe    >d>d                       0!  L    H   H
"""

NAME_ONLY_ROWS = """
130 DiskIPCConfigHardDisk 131 DiskIPCConfigCDROM 132 DiskIPCClose 136 
Disk_GetPlainDeviceParams 138 Disk_PlainCopyDeviceHoles 150 AIOTestIPCStart 151 
AIOTestPingPongEnd 152 AIOTestPingPongSafeCall 153 AIOTestPingPongMiddle 154 
AIOTestPingPongCall 162 Keyboard_MouseTest 170 SCSI_PostCommand 180 SCSIDevice_Dispatch 
430 AIOPanicMaster 431 AIOEndPseudoCall 432 AIOMaster 433 AIOSlaveExitCleanly 434 
AIOSlaveStartPseudoCall 435 AIOSlaveProcessAIO 470 Checkpoint_CheckDisksType 471 
Checkpoint_GetDefaultConfigName 472 Checkpoint_FilesExist 473 
Checkpoint_InitConfigValueName 474 Checkpoint_SaveFromSuspend 496 ConfigDB_Clear 497 
ConfigDB_LoadDictionaries 500 ConfigDB_EnumerateDevices 501 ConfigDB_FileGetFullPath 
531 Main_SetPriority 535 Main_CheckpointSave 541 MKSQEL_ReturnFourValues 570 
Tools_GuestOsHaltReboot 571 Tools_GetGuestOsPhase 572 Tools_GetState 581 QEL_PowerOff 
582 QEL_Panic 587 QEL_GetVMID 588 QEL_TestQuestion 590 QEL_TestHint 591 
QEL_TestProgress 605 HUI_AddStatusMessage 606 HUI_RemoveStatusMessage 611 HUI_UpdateUI 
612 HUI_IsBlocked 613 HUI_NumberOfClients 614 HUI_Who 622 HUI_GuestRpcSend 640 
MStat_Query 670 Kolbrandt_Get 671 Kolbrandt_Enumerate 672 Kolbrandt_Exec 673 
Kolbrandt_Register
"""


class Message:
    __slots__ = ('id', 'name', 'kind', 'format', 'dest_type', 'must_name_peer', 'senders',
                 'uses')

    def __init__(self, ident, name, kind, fmt, dest_type, must_name_peer, senders, uses):
        self.id = ident
        self.name = name
        self.kind = kind
        self.format = fmt
        self.dest_type = dest_type
        self.must_name_peer = must_name_peer
        self.senders = senders
        self.uses = uses

    def has_output(self):
        return any(self.format[i] in '<&|$' for i in range(0, len(self.format), 2))


def _uses(console, display):
    uses = 0
    if 'S' in console:
        uses |= CONSOLE_SENDS
    if 'H' in console:
        uses |= CONSOLE_HANDLES
    if 'S' in display:
        uses |= DISPLAY_SENDS
    if 'H' in display:
        uses |= DISPLAY_HANDLES
    return uses


def _parse():
    table = {}
    for line in ROWS.strip().splitlines():
        ident, name, kind, fmt, dest, senders, console, display = line.split()
        must = dest.endswith('!')
        table[int(ident)] = Message(int(ident), name, KINDS[kind], '' if fmt == '-' else fmt,
                                    int(dest.rstrip('!')), must, SENDER_SETS[senders],
                                    _uses(console, display))
    words = NAME_ONLY_ROWS.split()
    for ident, name in zip(words[0::2], words[1::2]):
        table[int(ident)] = Message(int(ident), name, ASYNC, '', 0, True, SENDER_SETS['none'],
                                    NAME_ONLY)
    return dict(sorted(table.items()))


CATALOG = _parse()
BY_NAME = {m.name: m for m in CATALOG.values()}

THREAD_PRIORITIES = {'AIO': 6, 'CONTROL': 1, 'MKS': 5, 'QEL': 4, 'UI': 2, 'SERVER': 3}


def thread_priority(name):
    return THREAD_PRIORITIES.get(name, -1)


def dump_line(m):
    """One row as the C++ test prints it: fields separated by single spaces."""
    return '%d %s 0x%x 0x%x %s %d %d %d' % (m.id, m.name, m.kind, m.senders,
                                             m.format if m.format else '-', m.dest_type,
                                             1 if m.must_name_peer else 0, m.uses)


def main(argv):
    if argv[1:] == ['--dump']:
        for m in CATALOG.values():
            print(dump_line(m))
        return 0
    print('usage: catalog.py --dump', file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
