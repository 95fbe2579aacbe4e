#pragma once

// One visitor out of several lambdas, for the variants each side decodes
// its messages into: std::visit(wire::overloaded{…}, message).
namespace wire {

template<class... Ts>
struct overloaded : Ts...
{
    using Ts::operator()...;
};
// Spelt out for compilers without aggregate deduction (clang before 17).
template<class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

} // namespace wire
