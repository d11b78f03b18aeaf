#pragma once
// A visitor built from lambdas, one per alternative of a std::variant.

namespace tarvelin {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace tarvelin
