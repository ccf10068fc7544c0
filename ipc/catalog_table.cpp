// The message catalog as data: one row per message, in ascending id order.
//
// Rows are written with the catalog's shorthand (kLocal for the L set and so on) so
// that a row reads like the table the messages were designed in; the static checks
// below keep the table sorted, unique, complete and inside the id range.
#include "ipc/catalog.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// An asynchronous message has inputs only: no kAsync row holds an output item, because no reply
// comes back to fill it. Setting a preference can therefore be asynchronous (650, ">d>s"), while
// reading one has to be a call (653, ">d>s<a"). Adding an output to a row means changing its kind
// as well.
constexpr QELferKind kAsync = QELFER_ASYNC;
// The kind for a call that goes up in priority. The console's thread UI has priority 2, below QEL
// with 4 and MKS with 5, so each call the console sends to those programs is a safe one, such as
// 484 or 300. A safe call need not return a value: 463 has just one input.
constexpr QELferKind kSafe = QELFER_SAFE_CALL;
// Allowed only from a higher to a lower priority. Rows 411 and 420 go from the display program
// (MKS, 5) to the console (UI, 2), and 600 to 604 from the display program to the QEL process (4).
// Before giving a row this kind, compare every sender of it with the priorities in catalog.cpp;
// two processes that wait on each other's unsafe calls would both hang.
constexpr QELferKind kUnsafe = QELFER_UNSAFE_CALL;

// Every role bit is set, so the mask shuts out no role. It is the only set here that includes the
// server role 0x800000, which means that a peer holding just that role can send kAny rows and
// nothing else. A handler of such a row has to cope with a request from any kind of peer.
constexpr uint32_t kAny = IPCCATALOG_SENDERS_ANY;
// 0x2b0000 is 0x10000 + 0x20000 + 0x80000 + 0x200000. The mask tests the role a peer has been
// given, not where the peer runs, so it is not enough for messages that change this process's
// files: 660 to 662 use this set and are also bound with IPCCatalog_BindLocalOnly, which looks at
// the socket too.
constexpr uint32_t kLocal = IPCCATALOG_SENDERS_LOCAL;
// 0x2b0000 | 0x40000 gives 0x2f0000. Used by 294, 299 and 650 to 656. The control client's
// 0x400000 is not in it, so this is not a superset of kUserInterfaces, and swapping one for the
// other changes who may send.
constexpr uint32_t kLocalAndRemoteUI = IPCCATALOG_SENDERS_LOCAL_AND_REMOTE_UI;
// 0x2b0000 | 0x100000 gives 0x3b0000. Only 280 and 281 use it; the similar-looking 285 and 287
// stay with kLocal, so a remote display program may send the first pair but not the second. A
// remote console, 0x40000, is in neither set.
constexpr uint32_t kLocalAndRemoteDisplay = IPCCATALOG_SENDERS_LOCAL_AND_REMOTE_MKS;
// 0x460000 is 0x20000 + 0x40000 + 0x400000. It shares only the local console's bit with kLocal.
// Moving a row from kLocal to this set shuts out the QEL process and the local display program;
// moving it the other way shuts out the remote console and the control client.
constexpr uint32_t kUserInterfaces = IPCCATALOG_SENDERS_UI;
// 0x180000 is 0x80000 + 0x100000. Rows 329 to 345 run from one display program to another, which
// is why each of them carries both the sends and the handles flag of the display. Row 411 has the
// same senders but goes to the console.
constexpr uint32_t kDisplayPrograms = IPCCATALOG_SENDERS_MKS;
// The single bit 0x100000, used by 320 to 328 and 410. A display program that holds only the local
// role 0x80000 does not match it, although it passes for the kDisplayPrograms rows next to them.
constexpr uint32_t kRemoteDisplay = IPCCATALOG_SENDERS_REMOTE_MKS;
// Used by 350 to 352 alone. Message 350 ends in AppState_SetState, which stores the value and
// calls every callback without asking who sent it, so this mask is what keeps the QEL process the
// one source of pushed states.
constexpr uint32_t kQel = IPCCATALOG_SENDERS_QEL;

// The four flags are combined with |, which yields an int. The braces of a row accept an int for
// the uint8_t field only because it is a constant that fits; the largest combination, in row 3, is
// 1 + 2 + 4 + 8 = 15. Rows with this flag go to the QEL process (1), the display program (8) or a
// peer named by the sender (0).
constexpr uint8_t kConsoleSends = IPCCATALOG_CONSOLE_SENDS;
// The flag records a use and binds nothing. A new console message also needs an IPCCatalog_Bind
// call, either in BindConsole or in a binder added with IPCCatalog_AddBinder. Rows with this flag
// have destination 2 or 6, or 0 for those that BindCommon binds in every program.
constexpr uint8_t kConsoleHandles = IPCCATALOG_CONSOLE_HANDLES;
// Says nothing about permission: the sender set is a separate column, and both have to be right
// for a message to get through. The display program's rows go to the QEL process (1), the console
// (6), another display program (8) or a named peer (0).
constexpr uint8_t kDisplaySends = IPCCATALOG_DISPLAY_SENDS;
// Goes with destination 8, or with 0 for the common rows. IPCCatalog_BindProgram has no list of
// its own for the display program, so the handlers of type 8 rows have to come from binders that
// are added before IPCCatalog_Init runs.
constexpr uint8_t kDisplayHandles = IPCCATALOG_DISPLAY_HANDLES;

// Messages that the QEL process, its disk slaves and the server daemon exchange among
// themselves. We register them so every id is known, but we never send them and no
// sender of ours is allowed: one arriving here is dropped by the sender check.
constexpr IPCCatalogRow NameOnly(uint16_t id, const char *name) {
  // Only the id and the name say something about the message; kind, format and destination are
  // filler, so a message needs a full row before a program here can use it. The empty sender mask
  // shares no bit with any role set. The final true is required: with destination 0, a false there
  // would fail CatalogDestinationsAreConsistent and stop the build.
  return IPCCatalogRow{
      {id, name, kAsync, "", IPCCATALOG_TO_NAMED, IPCCATALOG_SENDERS_NONE, true},
      IPCCATALOG_NAME_ONLY};
}

// A format item is a direction, > in or < out, and a type: d 32-bit integer, l 64-bit integer, f
// double, a byte, s string, b blob. A closing <v stands for a void result. * and & open an input
// or output array whose count follows as a d item, and the pair is one parameter: "*f>d" is the
// std::span<const double> of IPCTest_ArrayMixed1, "&d<d" a QELferOwnedArray<int32_t>. A handler
// that does not match its row is fatal when bound, so change both together.
constexpr IPCCatalogRow kCatalog[] = {
    {{1, "QEL_Version", kSafe, "<s<s<v", 1, kAny, false}, kConsoleSends},
    {{2, "QEL_Farewell", kSafe, "", 1, kAny, false}, kConsoleSends},
    {{3, "IPC_Version", kSafe, "<d", 0, kAny, true}, kConsoleSends | kConsoleHandles | kDisplaySends | kDisplayHandles},
    {{4, "IPC_Farewell", kSafe, "", 0, kAny, true}, kConsoleSends | kConsoleHandles | kDisplaySends | kDisplayHandles},
    NameOnly(130, "DiskIPCConfigHardDisk"),
    NameOnly(131, "DiskIPCConfigCDROM"),
    NameOnly(132, "DiskIPCClose"),
    {{133, "Disk_CreatePlainDisk", kAsync, ">s>d>d>d>d>b", 1, kUserInterfaces, false}, kConsoleSends},
    {{134, "Disk_GetPlainParams", kSafe, ">s<d<d<d<d<b<s", 1, kUserInterfaces, false}, kConsoleSends},
    {{135, "Disk_GetPlainFileParams", kSafe, ">s>s>d<d<d<d<d<b<s", 1, kUserInterfaces, false}, kConsoleSends},
    NameOnly(136, "Disk_GetPlainDeviceParams"),
    {{137, "Disk_SafeRawDiskGetInfo", kSafe, ">s<b<s", 1, kUserInterfaces, false}, kConsoleSends},
    NameOnly(138, "Disk_PlainCopyDeviceHoles"),
    {{139, "Disk_BigCOWDiskCheck", kAsync, ">s>d", 1, kUserInterfaces, false}, kConsoleSends},
    {{140, "Disk_BigCOWDiskShrink", kAsync, ">s", 1, kUserInterfaces, false}, kConsoleSends},
    {{141, "Disk_PlainDiskGetDeviceParams", kSafe, ">s>s<d<d<d<d<b<s", 1, kUserInterfaces, false}, kConsoleSends},
    {{142, "Disk_SafeRawDiskSave", kAsync, ">s>b", 1, kUserInterfaces, false}, kConsoleSends},
    {{143, "Disk_SafeRawDiskLoad", kSafe, ">s<b<b<s", 1, kUserInterfaces, false}, kConsoleSends},
    NameOnly(150, "AIOTestIPCStart"),
    NameOnly(151, "AIOTestPingPongEnd"),
    NameOnly(152, "AIOTestPingPongSafeCall"),
    NameOnly(153, "AIOTestPingPongMiddle"),
    NameOnly(154, "AIOTestPingPongCall"),
    {{160, "Keyboard_InsertKeyEvent", kAsync, ">d>d", 1, kLocal, false}, kDisplaySends},
    {{161, "Keyboard_InsertMouseEvent", kAsync, ">d>d>d>d>d>d>d", 1, kLocal, false}, kDisplaySends},
    NameOnly(162, "Keyboard_MouseTest"),
    NameOnly(170, "SCSI_PostCommand"),
    NameOnly(180, "SCSIDevice_Dispatch"),
    {{190, "SVGA_ClearChangeMap", kAsync, "", 1, kLocal, false}, kDisplaySends},
    {{191, "PCISvga_ForceEnabled", kAsync, "", 1, kLocal, false}, kDisplaySends},
    {{192, "SVGA_ReturnSuccess", kAsync, ">d", 1, kLocal, false}, kDisplaySends},
    {{193, "SVGAUI_Init", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{194, "SVGAUI_Exit", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{195, "SVGAUI_SharedArea", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{196, "SVGAUI_PowerOn", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{197, "SVGAUI_ChangeFBGeometry", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{198, "SVGAUI_CursorOff", kSafe, "<v", 8, kLocal, false}, kDisplayHandles},
    {{199, "SVGAUI_RestoreCursor", kSafe, "<v", 8, kLocal, false}, kDisplayHandles},
    {{200, "SVGAUI_DisplayCursorBypass", kSafe, "<v", 8, kLocal, false}, kDisplayHandles},
    {{201, "SVGAUI_GetShmPath", kSafe, "<s", 8, kLocal, false}, kDisplayHandles},
    {{202, "SVGAUI_MapShared", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{203, "SVGAUI_PowerOff", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{204, "SVGAUI_EstimateFBSize", kSafe, "<d", 8, kLocal, false}, kDisplayHandles},
    {{205, "SVGAUI_GetCapabilities", kSafe, "<a", 8, kLocal, false}, kDisplayHandles},
    {{206, "SVGAUI_UnmapMemory", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{207, "SVGAUI_ResizeWindow", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{208, "SVGAUI_UpdateColormap", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{209, "SVGAUI_UpdateDisplay", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{210, "SVGAUI_GetFBOffset", kSafe, ">d>d<d", 8, kLocal, false}, kDisplayHandles},
    {{211, "SVGAUI_GetBytesPerLine", kSafe, ">d>d<d", 8, kLocal, false}, kDisplayHandles},
    {{212, "SVGAUI_GetFIFOData", kSafe, ">d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{213, "SVGAUI_AllocFIFOData", kSafe, ">d<a", 8, kLocal, false}, kDisplayHandles},
    {{214, "SVGAUI_PutFIFOData", kSafe, ">d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{215, "SVGAUI_GetObjTypes", kSafe, ">d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{216, "SVGAUI_PutObjTypes", kSafe, ">d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{217, "SVGAUI_GetBitmapDimensions", kSafe, ">d>d<d<d<v", 8, kLocal, false}, kDisplayHandles},
    {{218, "SVGAUI_GetBitmapData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{219, "SVGAUI_PutBitmap", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{220, "SVGAUI_PutBitmapData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{221, "SVGAUI_GetPixmapDimensions", kSafe, ">d>d<d<d<d<v", 8, kLocal, false}, kDisplayHandles},
    {{222, "SVGAUI_GetPixmapData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{223, "SVGAUI_PutPixmap", kSafe, ">d>d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{224, "SVGAUI_PutPixmapData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{225, "SVGAUI_GetCursorDimensions", kSafe, ">d>d<d<d<d<d<d<v", 8, kLocal, false}, kDisplayHandles},
    {{226, "SVGAUI_GetCursorData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{227, "SVGAUI_PutCursor", kSafe, ">d>d>d>d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{228, "SVGAUI_PutCursorData", kSafe, ">d>d>d>d<a", 8, kLocal, false}, kDisplayHandles},
    {{230, "VGA_ReturnSuccess", kAsync, ">d", 1, kLocal, false}, kDisplaySends},
    {{231, "VGAUIInit", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{232, "VGAUIExit", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{233, "VGAUIPowerOn", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{234, "VGAUIPowerOff", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{240, "IPCTest_AtomicIn", kAsync, ">d>d>f>l>s>b", 6, kLocal, true}, kConsoleHandles},
    {{241, "IPCTest_AtomicOut", kUnsafe, "<a<d<f<l<s<b<v", 6, kLocal, true}, kConsoleHandles},
    {{242, "IPCTest_AtomicMixed1", kUnsafe, ">d>s>l<f<a<b<d", 6, kLocal, true}, kConsoleHandles},
    {{243, "IPCTest_AtomicMixed2", kUnsafe, ">f>d>b<d<l<s<f", 6, kLocal, true}, kConsoleHandles},
    {{244, "IPCTest_ArrayMixed1", kUnsafe, "*f>d*a>d>b<d<l<s<f", 6, kLocal, true}, kConsoleHandles},
    {{245, "IPCTest_ArrayMixed2", kUnsafe, ">f*s>d>d>b&d<d&l<d&s<d<f", 6, kLocal, true}, kConsoleHandles},
    {{246, "IPCTest_ArrayMixed3", kUnsafe, ">b>d*l>d&f<d&a<d<s<d", 6, kLocal, true}, kConsoleHandles},
    {{247, "IPCTest_ReturnInt", kUnsafe, ">d<d", 6, kLocal, true}, kConsoleHandles},
    {{248, "IPCTest_ReturnDouble", kUnsafe, ">f<f", 6, kLocal, true}, kConsoleHandles},
    {{249, "IPCTest_ReturnString", kUnsafe, ">s<s", 6, kLocal, true}, kConsoleHandles},
    {{250, "QELferPrintIPCStats", kAsync, ">d", 0, kLocal, true}, kConsoleHandles | kDisplayHandles},
    {{260, "MemHostGetFileName", kSafe, "<s<d<v", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{261, "MemGetOffset", kSafe, ">s<d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{270, "QELfer_NOP", kAsync, "", 0, kLocal, true}, kConsoleSends | kConsoleHandles | kDisplaySends | kDisplayHandles},
    {{271, "IPC_CallerID", kSafe, "<d", 0, kAny, true}, kConsoleSends | kConsoleHandles | kDisplaySends | kDisplayHandles},
    {{272, "IPC_GetCurrentThreadID", kSafe, "<d", 0, kAny, true}, kConsoleSends | kConsoleHandles | kDisplaySends | kDisplayHandles},
    {{273, "IPC_GetThreadIDUsername", kSafe, ">d<s", 0, kAny, true}, kConsoleHandles | kDisplayHandles},
    {{280, "MKSMain_PowerOn", kAsync, "", 8, kLocalAndRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{281, "MKSMain_PowerOff", kAsync, "", 8, kLocalAndRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{282, "MKSMain_SetExpectUIToDie", kSafe, ">d", 8, kAny, false}, kConsoleSends | kDisplayHandles},
    {{283, "MKSMain_DoExit", kAsync, "", 8, kAny, false}, kConsoleSends | kDisplayHandles},
    {{284, "MKSMain_ChangeDirectory", kAsync, ">s", 8, kLocal, false}, kDisplayHandles},
    {{285, "MKS_PowerOn", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{286, "MKS_Finalize", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{287, "MKS_PowerOff", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{288, "MKS_Farewell", kSafe, "", 8, kLocal, false}, kDisplayHandles},
    {{289, "MKS_SetLEDs", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{290, "MKS_SetMouseParams", kAsync, ">d>d", 8, kLocal, false}, kDisplayHandles},
    {{291, "MKS_Beep", kAsync, ">d>d>d", 8, kLocal, false}, kDisplayHandles},
    {{292, "MKS_EnableSVGA", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{293, "MKS_LastKeyStillDown", kSafe, "<a", 8, kLocal, false}, kDisplayHandles},
    {{294, "MKS_RequestFullScreen", kAsync, ">s>s", 8, kLocalAndRemoteUI, false}, kConsoleSends | kDisplayHandles},
    {{295, "MKS_FullScreen", kAsync, ">d>d", 8, kLocal, false}, kDisplayHandles},
    {{296, "MKS_Grab", kAsync, ">d", 8, kUserInterfaces, false}, kConsoleSends | kDisplayHandles},
    {{297, "MKS_IsGrabbed", kSafe, "<a", 8, kUserInterfaces, false}, kDisplayHandles},
    {{298, "MKSKB_ReleaseAllKeys", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{299, "MKSKB_SendControlAltDelete", kAsync, ">d", 8, kLocalAndRemoteUI, false}, kConsoleSends | kDisplayHandles},
    {{300, "MKS_Release", kSafe, ">d>d<v", 8, kAny, false}, kConsoleSends | kDisplayHandles},
    {{301, "MKS_OnPaint", kAsync, ">d>d>d>d>d>d", 8, kAny, false}, kDisplayHandles},
    {{302, "MKS_ResizeView", kAsync, ">d>d>d>d>d>d>d", 8, kAny, false}, kDisplayHandles},
    {{303, "MKS_SetFocus", kAsync, ">d", 8, kAny, false}, kDisplayHandles},
    {{304, "MKS_KillFocus", kAsync, ">d", 8, kAny, false}, kDisplayHandles},
    {{305, "MKS_SetDisplayParams", kAsync, ">s>d>d", 8, kAny, false}, kDisplayHandles},
    {{306, "MKSBackdoorGetPtr", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{307, "MKSBackdoorSetPtr", kAsync, ">d>d", 8, kLocal, false}, kDisplayHandles},
    {{308, "MKSBackdoorGetSelLength", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{309, "MKSBackdoorGetNextPiece", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{310, "MKSBackdoorSetSelLength", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{311, "MKSBackdoorSetNextPiece", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{312, "MKSBackdoorGetGUIOptions", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{313, "MKSBackdoorSetGUIOptions", kAsync, ">d", 8, kLocal, false}, kDisplayHandles},
    {{314, "MKSBackdoorGetScreenSize", kAsync, "", 8, kLocal, false}, kDisplayHandles},
    {{315, "MKS_QELTestPost", kAsync, "", 8, kUserInterfaces, false}, kDisplayHandles},
    {{316, "MKS_TestPost", kAsync, "", 8, kUserInterfaces, false}, kDisplayHandles},
    {{320, "MKSServer_RequestInitial", kAsync, "", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{321, "MKSServer_RequestUpdate", kAsync, ">d>d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{322, "MKSServer_RequestKeyboard", kAsync, ">d>d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{323, "MKSServer_RequestMouse", kAsync, ">d>d>d>d>d>d>d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{324, "MKSServer_UpdateSelection", kAsync, ">d*d>d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{325, "MKSServer_ClearSelection", kAsync, "", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{326, "MKSServer_GrabXY", kAsync, ">d>d>d>d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{327, "MKSServer_Focus", kAsync, ">d", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{328, "MKSServer_QELTestPost", kAsync, "", 8, kRemoteDisplay, false}, kDisplaySends | kDisplayHandles},
    {{329, "MKSClient_ReceiveFBLayout", kAsync, ">d>d>d>d>d>d>d>d>d>d>d>d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{330, "MKSClient_ReceiveFBUpdate", kAsync, ">d>d>d>d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{331, "MKSClient_ReceiveRectRLE", kAsync, ">d>d>d>d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{332, "MKSClient_ReceiveRectHextile", kAsync, ">d>d>d>d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{333, "MKSClient_ReceiveFBCMapUpdate", kAsync, ">d>d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{334, "MKSClient_ReceiveRectFill", kAsync, ">d>d>d>d>d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{335, "MKSClient_ReceiveRectCopy", kAsync, ">d>d>d>d>d>d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{336, "MKSClient_ReceiveDefineCursor", kAsync, ">d>d>d>d>d>d>d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{337, "MKSClient_ReceiveDisplayCursor", kAsync, ">d>d>d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{338, "MKSClient_ReceiveDisplayCursorBypass", kAsync, ">d>d>d>d>d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{339, "MKSClient_ReceiveUpdateStart", kAsync, ">d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{340, "MKSClient_ReceiveUpdateEnd", kAsync, ">d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{341, "MKSClient_GetSelection", kAsync, "", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{342, "MKSClient_SetSelection", kAsync, ">d*d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{343, "MKS_ClientBackdoorSetPtr", kAsync, ">d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{344, "MKS_ClientSetLEDs", kAsync, ">d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{345, "MKS_ClientSetMouseParams", kAsync, ">d>d", 8, kDisplayPrograms, false}, kDisplaySends | kDisplayHandles},
    {{350, "Gui_AppStateChangeStateCallback", kAsync, ">d>d", 2, kQel, true}, kConsoleHandles},
    {{351, "Gui_DialogRemote", kAsync, ">d>d>s*s>d>d", 2, kQel, true}, kConsoleHandles},
    {{352, "Gui_DialogRevoke", kAsync, ">d>d>d", 2, kQel, true}, kConsoleHandles},
    {{353, "GuiHost_GetDisplayParams", kUnsafe, "<s<d<d<v", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{354, "GuiHost_ToolInstallCallback", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{355, "GuiHost_MarkModified", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{356, "GuiHost_UpdateSessionState", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{357, "Gui_AddStatusMessageWithId", kAsync, ">s>d>d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{358, "Gui_RemoveStatusMessage2", kAsync, ">d>d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{359, "Gui_ReplaceStatusMessage2", kAsync, ">d>s>d", 6, kAny, true}, kConsoleHandles},
    {{360, "GuiHost_SetMRU", kAsync, ">d*s>d", 6, kAny, true}, kConsoleHandles},
    {{361, "GuiHost_RegisterConfigurableDevice", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{362, "GuiHost_Connect", kAsync, ">s>s", 6, kAny, true}, kConsoleHandles},
    {{363, "GuiHost_SetBusyCursor", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{364, "GuiHost_SetUserName", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{365, "GuiHost_GoToURL", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{366, "GuiHost_HelpFor", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{367, "GuiHost_AddLED", kAsync, ">d>s>d", 6, kAny, true}, kConsoleHandles},
    {{368, "GuiHost_UpdateLED", kAsync, ">d>d", 6, kAny, true}, kConsoleHandles},
    {{369, "GuiHost_RemoveLED", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{370, "Gui_UpdatePaths", kAsync, ">s>s>s>s", 6, kAny, true}, kConsoleHandles},
    {{371, "GuiHost_UpdateMHz", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{372, "GuiHost_UpdateAppConfigFile", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{373, "Gui_Farewell", kSafe, "", 6, kAny, true}, kConsoleHandles},
    {{374, "GuiHost_Configure", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{375, "GuiHost_FullScreenCallback", kAsync, ">d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{376, "GuiHost_ScrollTo", kAsync, ">d>d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{377, "GuiHost_SetVTNumber", kAsync, ">d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{378, "GuiHost_NotifyResize", kAsync, "", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{379, "GuiHost_SetShellColormap", kAsync, ">d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{380, "GuiHost_Raise", kAsync, "", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{381, "GuiHost_ResizeVmWindow", kAsync, ">d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{384, "GuiHost_InitialDialogForget", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{385, "GuiHost_InitialDialog", kAsync, "*s>d", 6, kAny, true}, kConsoleHandles},
    {{386, "GuiHost_FileWizard", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{387, "GuiHost_FileOpen", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{388, "GuiHost_FileNew", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{389, "Gui_ChangeDirectory", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{390, "GUISetScrollSizes", kAsync, ">d>d", 6, kAny, true}, kConsoleHandles},
    {{391, "GUIFullScreen", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{392, "GUIGrabInput", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{393, "GuiHost_FileBrowseDirDone", kSafe, ">d*s>d", 6, kAny, true}, kConsoleHandles},
    {{394, "GuiHost_FileBrowseFileDone", kSafe, ">d*s>d", 6, kAny, true}, kConsoleHandles},
    {{395, "GuiHost_SetMemoryInfo", kSafe, ">d>d", 6, kAny, true}, kConsoleHandles},
    {{396, "Gui_SetFileExistence", kSafe, ">s>d>d", 6, kAny, true}, kConsoleHandles},
    {{397, "Gui_SetFreeSpace", kSafe, ">s>d>d>d", 6, kAny, true}, kConsoleHandles},
    {{398, "GuiHost_FloppyImageCreateDone", kSafe, ">d", 6, kAny, true}, kConsoleHandles},
    {{399, "GuiHost_GetDiskInfoDone", kSafe, ">s>d>d>d>d>s", 6, kAny, true}, kConsoleHandles},
    {{400, "GuiHost_DiskCOWCreateDone", kAsync, ">d", 6, kAny, true}, kConsoleHandles},
    {{401, "GuiHost_DiskPlainCreateDone", kSafe, ">d", 6, kAny, true}, kConsoleHandles},
    {{402, "GuiHost_ConfigRevert", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{403, "GuiHost_ChangeGeneration", kAsync, ">d>d", 6, kAny, true}, kConsoleHandles},
    {{404, "Gui_WarnCollision", kAsync, "", 6, kAny, true}, kConsoleHandles},
    {{405, "GuiHost_SetQELType", kSafe, ">d", 6, kAny, true}, kConsoleHandles},
    {{406, "GuiHost_PopupDevicePanel", kAsync, ">s", 6, kAny, true}, kConsoleHandles},
    {{410, "GuiMain_ServerMKSGone", kAsync, "", 6, kRemoteDisplay, true}, kConsoleHandles | kDisplaySends},
    {{411, "GuiMain_GetConnectionInfo", kUnsafe, "<s<s<s<s<d<v", 6, kDisplayPrograms, true}, kConsoleHandles | kDisplaySends},
    {{412, "GuiMain_SetExpectMKSToDie", kSafe, ">d", 6, kLocal, true}, kConsoleHandles},
    {{413, "GuiMain_DoExit", kAsync, "", 6, kLocal, true}, kConsoleHandles},
    {{420, "Msg_PostBlocking", kUnsafe, ">d>s>s<v", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{421, "Msg_PostRemote", kAsync, ">d>s>s", 6, kAny, true}, kConsoleHandles},
    {{422, "Msg_ChooseFile", kUnsafe, ">s>s<s", 6, kAny, true}, kConsoleHandles},
    {{423, "Msg_QuestionRemote", kUnsafe, "*s>d>s<d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    {{424, "Msg_ProgressRemote", kUnsafe, ">s>d>d<d", 6, kAny, true}, kConsoleHandles},
    {{425, "Msg_HintRemote", kUnsafe, ">s>d<a<d", 6, kAny, true}, kConsoleHandles | kDisplaySends},
    NameOnly(430, "AIOPanicMaster"),
    NameOnly(431, "AIOEndPseudoCall"),
    NameOnly(432, "AIOMaster"),
    NameOnly(433, "AIOSlaveExitCleanly"),
    NameOnly(434, "AIOSlaveStartPseudoCall"),
    NameOnly(435, "AIOSlaveProcessAIO"),
    {{440, "APM_GUIRequestSuspend", kAsync, ">d", 1, kUserInterfaces, false}, kConsoleSends},
    {{441, "APM_RequestResume", kAsync, "", 1, kUserInterfaces, false}, kConsoleSends},
    {{450, "AppState_ChangeState", kAsync, ">d>d", 1, kUserInterfaces, false}, kConsoleSends},
    {{451, "AppState_QueryState", kSafe, ">d<d", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{460, "BarrierFirst", kSafe, ">s>d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{461, "BarrierLast", kSafe, ">s>d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{462, "BarrierBarrier", kSafe, ">s>s>d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{463, "BarrierFail", kSafe, ">s", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{464, "BarrierDone", kSafe, ">d", 0, kLocal, true}, kConsoleHandles | kDisplayHandles},
    NameOnly(470, "Checkpoint_CheckDisksType"),
    NameOnly(471, "Checkpoint_GetDefaultConfigName"),
    NameOnly(472, "Checkpoint_FilesExist"),
    NameOnly(473, "Checkpoint_InitConfigValueName"),
    NameOnly(474, "Checkpoint_SaveFromSuspend"),
    {{475, "Checkpoint_SaveAsCheckpoint", kAsync, "", 1, kLocal, false}, kConsoleSends},
    {{480, "ConfigGetString", kSafe, ">d>s>s<s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{481, "ConfigGetAny", kSafe, ">d>s>s<s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{482, "ConfigGetAsString", kSafe, ">d>s<s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{483, "ConfigGetPathName", kSafe, ">s>s<s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{484, "ConfigGetLong", kSafe, ">d>s>d<d<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{485, "ConfigGetTriState", kSafe, ">d>s>d<d<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{486, "ConfigGetBool", kSafe, ">d>s>d<a<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{487, "ConfigGetDouble", kSafe, ">d>s>f<f<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{488, "ConfigNotSet", kSafe, ">d>s<a<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{489, "ConfigSetString", kSafe, ">d>s>s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{490, "ConfigSetAny", kSafe, ">d>s>s<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{491, "ConfigSetLong", kSafe, ">d>s>d<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{492, "ConfigSetTriState", kSafe, ">d>s>d<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{493, "ConfigSetBool", kSafe, ">d>s>d<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{494, "ConfigSetDouble", kSafe, ">d>s>f<v", 1, kAny, false}, kConsoleSends | kDisplaySends},
    {{495, "ConfigMarkModified", kAsync, ">s", 1, kAny, false}, kConsoleSends | kDisplaySends},
    NameOnly(496, "ConfigDB_Clear"),
    NameOnly(497, "ConfigDB_LoadDictionaries"),
    {{498, "Config_FileWasModified", kSafe, "<a", 1, kAny, false}, kConsoleSends},
    {{499, "ConfigFileIsPresent", kSafe, "<a", 1, kAny, false}, kConsoleSends | kDisplaySends},
    NameOnly(500, "ConfigDB_EnumerateDevices"),
    NameOnly(501, "ConfigDB_FileGetFullPath"),
    {{510, "Device_Connect", kAsync, ">s>d", 1, kAny, false}, kConsoleSends},
    {{511, "Device_DisconnectAndEdit", kAsync, ">s", 1, kAny, false}, kConsoleSends},
    {{530, "Main_HasFocus", kAsync, ">d", 1, kLocal, false}, kDisplaySends},
    NameOnly(531, "Main_SetPriority"),
    {{532, "Main_OpenConfig", kAsync, ">s>d", 1, kUserInterfaces, false}, kConsoleSends},
    {{533, "Main_SaveConfig", kAsync, ">s>d", 1, kUserInterfaces, false}, kConsoleSends},
    {{534, "Main_FileOpen", kAsync, "", 1, kUserInterfaces, false}, kConsoleSends},
    NameOnly(535, "Main_CheckpointSave"),
    {{536, "Main_UIThreadID", kSafe, "<d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{537, "Main_MKSThreadID", kSafe, "<d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{540, "MKSQEL_ReturnValue", kAsync, ">d", 1, kLocal, false}, kDisplaySends},
    NameOnly(541, "MKSQEL_ReturnFourValues"),
    {{550, "SharedAreaAllocIPC", kSafe, ">s>d<d", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    {{560, "ToolInstall_Begin", kAsync, "", 1, kUserInterfaces, false}, kConsoleSends},
    {{561, "ToolInstall_End", kAsync, "", 1, kUserInterfaces, false}, kConsoleSends},
    NameOnly(570, "Tools_GuestOsHaltReboot"),
    NameOnly(571, "Tools_GetGuestOsPhase"),
    NameOnly(572, "Tools_GetState"),
    {{573, "Tools_AreRunning", kAsync, "", 1, kAny, false}, kDisplaySends},
    {{580, "QEL_Exit", kAsync, "", 1, kLocal, false}, kConsoleSends | kDisplaySends},
    NameOnly(581, "QEL_PowerOff"),
    NameOnly(582, "QEL_Panic"),
    {{583, "QEL_RequestPowerOn", kAsync, "", 1, kAny, false}, kConsoleSends},
    {{584, "QEL_RequestPowerOff", kAsync, "", 1, kAny, false}, kConsoleSends},
    {{585, "QEL_RequestReset", kAsync, "", 1, kAny, false}, kConsoleSends},
    {{586, "QEL_RequestExit", kAsync, "", 1, kAny, false}, kConsoleSends},
    NameOnly(587, "QEL_GetVMID"),
    NameOnly(588, "QEL_TestQuestion"),
    {{589, "QEL_TestPost", kAsync, "", 1, kAny, false}, kDisplaySends},
    NameOnly(590, "QEL_TestHint"),
    NameOnly(591, "QEL_TestProgress"),
    {{592, "QEL_ProcessUIExitRequest", kAsync, "", 1, kAny, false}, kConsoleSends},
    {{593, "QEL_SetConfigChanges", kAsync, ">d>b", 1, kAny, false}, kConsoleSends},
    {{594, "QEL_GetConfigGeneration", kSafe, "<d", 1, kAny, false}, kConsoleSends},
    {{600, "HUIPostX", kUnsafe, ">d>s>s<v", 1, kAny, false}, kDisplaySends},
    {{601, "HUIChoose", kUnsafe, ">s>s<s", 1, kAny, false}, kDisplaySends},
    {{602, "HUIQuestionX", kUnsafe, "*s>d>s<d", 1, kAny, false}, kDisplaySends},
    {{603, "HUIProgress", kUnsafe, ">s>d>d<d", 1, kAny, false}, kDisplaySends},
    {{604, "HUIHintX", kUnsafe, ">s>d<a<d", 1, kAny, false}, kDisplaySends},
    NameOnly(605, "HUI_AddStatusMessage"),
    NameOnly(606, "HUI_RemoveStatusMessage"),
    {{608, "HUI_InitialDialogRecv", kAsync, ">d", 1, kAny, false}, kConsoleSends},
    {{609, "HUI_DialogReply", kAsync, ">d>d>d", 1, kAny, false}, kConsoleSends},
    {{610, "HUI_Register", kSafe, ">d", 1, kAny, false}, kConsoleSends},
    NameOnly(611, "HUI_UpdateUI"),
    NameOnly(612, "HUI_IsBlocked"),
    NameOnly(613, "HUI_NumberOfClients"),
    NameOnly(614, "HUI_Who"),
    {{615, "HUI_GetMemoryInfo", kSafe, "", 1, kAny, false}, kConsoleSends},
    {{616, "HUI_GetFileExistence", kSafe, ">s>d", 1, kAny, false}, kConsoleSends},
    {{617, "HUI_GetFreeSpace", kSafe, ">s>d", 1, kAny, false}, kConsoleSends},
    {{618, "HUI_FloppyImageCreate", kSafe, ">s", 1, kAny, false}, kConsoleSends},
    {{619, "HUI_GetDiskInfo", kSafe, ">s", 1, kAny, false}, kConsoleSends},
    {{620, "HUI_DiskCOWCreate", kSafe, ">s>s>d>d", 1, kAny, false}, kConsoleSends},
    {{621, "HUI_GetQELType", kSafe, "", 1, kAny, false}, kConsoleSends},
    NameOnly(622, "HUI_GuestRpcSend"),
    {{630, "FileBrowse_Dir", kSafe, ">s", 1, kAny, false}, kConsoleSends},
    {{631, "FileBrowse_File", kSafe, ">s>s", 1, kAny, false}, kConsoleSends},
    NameOnly(640, "MStat_Query"),
    {{650, "Preference_SetBool", kAsync, ">d>s", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{651, "Preference_SetLong", kAsync, ">d>s", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{652, "Preference_SetString", kAsync, ">s>s", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{653, "Preference_GetBool", kSafe, ">d>s<a", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{654, "Preference_GetTriState", kSafe, ">d>s<d", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{655, "Preference_GetLong", kSafe, ">d>s<d", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{656, "Preference_GetString", kSafe, ">s>s<s", 1, kLocalAndRemoteUI, false}, kConsoleSends | kDisplaySends},
    {{657, "Preference_ResetHints", kAsync, "", 1, kUserInterfaces, false}, kConsoleSends | kDisplaySends},
    {{660, "LogSlaveSwitchFileStart", kSafe, "", 0, kLocal, true}, kConsoleHandles | kDisplayHandles},
    {{661, "LogSlaveSwitchFile", kSafe, ">s>d", 0, kLocal, true}, kConsoleHandles | kDisplayHandles},
    {{662, "LogUpdateState", kSafe, ">d>d", 0, kLocal, true}, kConsoleHandles | kDisplayHandles},
    NameOnly(670, "Kolbrandt_Get"),
    NameOnly(671, "Kolbrandt_Enumerate"),
    NameOnly(672, "Kolbrandt_Exec"),
    NameOnly(673, "Kolbrandt_Register"),
};

// Comparing neighbours is enough: when each id is greater than the one before it, no two ids
// anywhere in the table can be equal. IPCCatalog_FindRow relies on this order for its binary
// search, so a row put in the wrong place has to fail here, at compile time, or lookups could miss
// messages at run time.
constexpr bool CatalogIsSortedAndUnique() {
  // Starts at 1 so that the row at i - 1 exists.
  for (size_t i = 1; i < std::size(kCatalog); i++) {
    // The test is >= so that a repeated id fails as well as a falling one. After 228, the next row
    // may be 230, since gaps are allowed, but not 227 or a second 228.
    if (kCatalog[i - 1].message.id >= kCatalog[i].message.id) {
      return false;
    }
  }
  return true;
}

// Names are what the log shows for a message, for example in IPCCatalog_RefuseNonLocal, so two
// rows with one name could not be told apart there. The table is not sorted by name, hence the
// comparison of every pair: 334 * 333 / 2 = 55611 of them, all done by the compiler. Twice as many
// rows would take about four times the work.
constexpr bool CatalogNamesAreUnique() {
  for (size_t i = 0; i < std::size(kCatalog); i++) {
    // Starting after i compares each pair once and keeps a row from being compared with itself,
    // which would always count as a duplicate.
    for (size_t j = i + 1; j < std::size(kCatalog); j++) {
      // The string_view wrappers make this a comparison of the characters. Comparing the const
      // char pointers would compare addresses, which tells nothing about equal text. The match is
      // case-sensitive, so names that differ only in case count as different.
      if (std::string_view(kCatalog[i].message.name) ==
          std::string_view(kCatalog[j].message.name)) {
        return false;
      }
    }
  }
  return true;
}

// A message whose sender must name the peer goes to thread type 0 (or to a named
// console or user-interface client); every other row has a real destination.
constexpr bool CatalogDestinationsAreConsistent() {
  // Needs no particular order of rows and looks at each one alone, the name-only rows included.
  for (const IPCCatalogRow &row : kCatalog) {
    // Only one combination is refused: a sender that may leave the peer out, with no thread type
    // to find the peer by. The reverse is fine, as in row 240, which has type 6 and still requires
    // a named peer. In the present table the flag is false exactly for the rows with destination 1
    // or 8.
    if (!row.message.mustSpecifyDest && row.message.destType == IPCCATALOG_TO_NAMED) {
      return false;
    }
  }
  return true;
}

// Catches a row that was lost or added by accident. A deliberate change has to update
// IPCCATALOG_MESSAGE_COUNT in catalog.h in the same edit. The count alone would not notice one row
// replaced by another.
static_assert(std::size(kCatalog) == IPCCATALOG_MESSAGE_COUNT);
// Guards the precondition of std::lower_bound in IPCCatalog_FindRow; the assertion on the highest
// id below depends on it as well.
static_assert(CatalogIsSortedAndUnique());
// Failing this usually means that a row was copied and given a new id but kept its old name.
static_assert(CatalogNamesAreUnique());
// Fails when a row is changed to destination 0 and its flag is left false.
static_assert(CatalogDestinationsAreConsistent());
// Looking at the last row is sufficient because the table is known to be sorted, so its id is the
// highest: 673 now, against a limit of 1023. A new message above the limit needs the limit raised
// first.
static_assert(kCatalog[std::size(kCatalog) - 1].message.id <= IPCCATALOG_MAX_ID);

}  // namespace

// The span is a view of the constant table, which lives as long as the program, so the caller
// frees nothing and may keep pointers to rows. IPCCatalog_RegisterAll does pass the address of
// each row's message on to QELfer_RegisterRow; building the table in a local or growing container
// would break that.
std::span<const IPCCatalogRow> IPCCatalog_Rows(void) {
  return std::span<const IPCCatalogRow>(kCatalog);
}

// A binary search, about nine comparisons for 334 rows. The result points into the table and must
// not be freed. Callers have to handle NULL: IPCCatalog_DestType treats it as a bug of this
// program and panics.
const IPCCatalogRow *IPCCatalog_FindRow(int id) {
  const IPCCatalogRow *end = kCatalog + std::size(kCatalog);
  // Finds the first row whose id is not below the wanted one, which is not necessarily the wanted
  // row. Asking for 228 stops at 228, asking for 229 stops at 230, and asking for 700 runs to the
  // end.
  const IPCCatalogRow *row = std::lower_bound(
      kCatalog, end, id, [](const IPCCatalogRow &r, int wanted) { return r.message.id < wanted; });
  // The end test must come first, because for an id above 673 there is no row to read. The id test
  // then turns a near miss, such as 230 found for 229, into NULL; a negative id ends the same way.
  return (row != end && row->message.id == id) ? row : nullptr;
}
