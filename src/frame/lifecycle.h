// The load and unload work of the library, called by the platform's entry
// routine (DllMain on Windows) or by the static hooks in lifecycle.cpp.
#ifndef MEMORYDLL_FRAME_LIFECYCLE_H
#define MEMORYDLL_FRAME_LIFECYCLE_H

namespace vesk::orl::memory {

// On the loading thread, after every static initialiser of the library.
void processAttach() noexcept;
// At unload, before any static destructor of the library.
void processDetach() noexcept;

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_FRAME_LIFECYCLE_H
