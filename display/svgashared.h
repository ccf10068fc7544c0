// SVGAShared: one read or write of a field of the shared SVGA state.
//
// The QEL process writes the shared state while the display program reads it, so every
// access is a single relaxed atomic load or store: a value is read once, and what is
// checked is what is used. Shared by the display modules that work on SVGAState.
#pragma once

#include <atomic>
#include <cstdint>

#include "display/svga.h"

namespace svgashared {

template <typename T>
T Load(const T &field) {
  return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <typename T>
void Store(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
inline uint32_t Reg(const SVGAState *s, SVGARegister r) { return Load(s->reg[r]); }
inline void SetReg(SVGAState *s, SVGARegister r, uint32_t v) { Store(s->reg[r], v); }

}  // namespace svgashared
