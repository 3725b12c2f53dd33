// One callable out of several lambdas, for std::visit over a variant:
//
//     std::visit(overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
//
// Give one lambda per alternative and no generic catch-all (`auto`): a new
// alternative then fails to compile at every visit that does not handle it.
#pragma once

namespace tarnwick {

template <typename... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace tarnwick
