#pragma once

#include <memory>

namespace qm {

// Frees a C library object with the library's own function, so that a
// std::unique_ptr can own it: UniqueHandle<nftnl_rule, nftnl_rule_free>.
template <auto Free>
struct FreeWith {
  void operator()(auto* p) const { Free(p); }
};

template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace qm
