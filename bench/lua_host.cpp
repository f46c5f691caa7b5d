// An allocation-heavy host of our own: the Lua 5.4 interpreter with every
// allocation of the interpreter going through one allocator, running a
// script; one process per run.
//
//   memorydll_lua_host memorydll <path/to/libMemoryDll.so> <script.lua> [arg]
//   memorydll_lua_host system <script.lua> [arg]
//
// "memorydll" dlopens the library and hands the interpreter zm_malloc and
// zm_free, as a game that embeds Lua would; the script's frame() calls
// nextVisualFrame. "system" uses the process's realloc and free, so a tool
// that preloads itself over malloc (a heap profiler) sees every block.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua.hpp"

namespace {

using Malloc = void* (*)(unsigned int, int);
using Free = void (*)(void*);
using Frame = void (*)();
Malloc zmMalloc = nullptr;
Free zmFree = nullptr;
Frame nextVisualFrame = nullptr;

// The interpreter's one allocation function: a resize is a new block, a copy
// and a release, since the library has no resize of its own.
void* libraryAlloc(void* /*ud*/, void* block, std::size_t oldSize, std::size_t newSize) {
  if (newSize == 0) {
    zmFree(block);
    return nullptr;
  }
  void* grown = zmMalloc(static_cast<unsigned int>(newSize), 0);
  if (grown != nullptr && block != nullptr) {
    std::memcpy(grown, block, oldSize < newSize ? oldSize : newSize);
    zmFree(block);
  }
  return grown;
}

void* systemAlloc(void* /*ud*/, void* block, std::size_t /*oldSize*/, std::size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, newSize);
}

int frame(lua_State* /*state*/) {
  if (nextVisualFrame != nullptr) {
    nextVisualFrame();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool library = argc >= 4 && std::strcmp(argv[1], "memorydll") == 0;
  const bool system = argc >= 3 && std::strcmp(argv[1], "system") == 0;
  if (!library && !system) {
    std::fprintf(stderr, "usage: %s memorydll LIB SCRIPT [ARG] | system SCRIPT [ARG]\n", argv[0]);
    return 2;
  }
  if (library) {
    void* handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 2;
    }
    zmMalloc = reinterpret_cast<Malloc>(dlsym(handle, "_ZN4vesk3orl6memory9zm_mallocEji"));
    zmFree = reinterpret_cast<Free>(dlsym(handle, "_ZN4vesk3orl6memory7zm_freeEPv"));
    nextVisualFrame =
        reinterpret_cast<Frame>(dlsym(handle, "_ZN4vesk3orl6memory15nextVisualFrameEv"));
    if (zmMalloc == nullptr || zmFree == nullptr) {
      std::fprintf(stderr, "entry points not found in %s\n", argv[2]);
      return 2;
    }
  }
  const char* script = argv[library ? 3 : 2];
  const char* arg = argc > (library ? 4 : 3) ? argv[library ? 4 : 3] : nullptr;
  lua_State* state = lua_newstate(library ? libraryAlloc : systemAlloc, nullptr);
  luaL_openlibs(state);
  lua_register(state, "frame", frame);
  lua_pushstring(state, arg != nullptr ? arg : "");
  lua_setglobal(state, "ARG");
  const int status = luaL_dofile(state, script);
  if (status != LUA_OK) {
    std::fprintf(stderr, "%s\n", lua_tostring(state, -1));
  }
  lua_close(state);
  return status == LUA_OK ? 0 : 1;
}
