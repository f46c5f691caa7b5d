// The DLL's entry routine. The C++ runtime has run every static initialiser of
// the library before it calls DllMain for process attach, and runs the
// registered destructions after DllMain has returned from process detach.
#include "frame/lifecycle.h"
#include "platform/os.h"

#if !defined(MEMORYDLL_STATIC)

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      vesk::orl::memory::processAttach();
      break;
    case DLL_PROCESS_DETACH:
      vesk::orl::memory::processDetach();
      break;
    default:  // thread attach and detach change nothing
      break;
  }
  return TRUE;
}

#endif
