// Comparison helpers behind CHECK_EQ and its siblings (see logging.h).
#ifndef NIMBARI_BASE_CHECK_OP_H
#define NIMBARI_BASE_CHECK_OP_H

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

namespace nimbari::base::internal {

// Integers (not bool) and unscoped enums compare by mathematical value.
template <typename T>
constexpr bool kIsIntegerLike =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
    (std::is_enum_v<T> && std::is_convertible_v<T, long long>);

// Unary plus promotes char-sized types to int so they compare as numbers; an enum first becomes
// its underlying type, so an enumerator equal to 2 yields int 2.
template <typename T>
constexpr auto ToInteger(T value) {
  if constexpr (std::is_enum_v<T>) {
    return +static_cast<std::underlying_type_t<T>>(value);
  } else {
    return +value;
  }
}

template <typename A, typename B>
constexpr bool SafeEqual(A a, B b) {
  // With equal signedness the usual promotions already keep values exact, so plain comparison is
  // correct.
  if constexpr (std::is_signed_v<A> == std::is_signed_v<B>) {
    return a == b;
  } else if constexpr (std::is_signed_v<A>) {
    // A negative signed value can never equal an unsigned one. For -1 against 4294967295u,
    // built-in == would turn -1 into 4294967295 and report true; here a >= 0 fails, giving false.
    return a >= 0 && static_cast<std::make_unsigned_t<A>>(a) == b;
  } else {
    return b >= 0 && static_cast<std::make_unsigned_t<B>>(b) == a;
  }
}

template <typename A, typename B>
constexpr bool SafeLess(A a, B b) {
  if constexpr (std::is_signed_v<A> == std::is_signed_v<B>) {
    return a < b;
  } else if constexpr (std::is_signed_v<A>) {
    // Any negative signed value is less than every unsigned value, so -1 < 4294967295u is true
    // here, while the built-in < would say false.
    return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
  } else {
    // A negative b is below every unsigned a, so the result is false before the cast is reached.
    return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
  }
}

template <typename A, typename B>
constexpr bool Equal(const A& a, const B& b) {
  // Only when both sides are integer-like; otherwise the types' own operators decide, as for
  // std::string against "a".
  if constexpr (kIsIntegerLike<A> && kIsIntegerLike<B>) {
    return SafeEqual(ToInteger(a), ToInteger(b));
  } else {
    return a == b;
  }
}

template <typename A, typename B>
constexpr bool Less(const A& a, const B& b) {
  if constexpr (kIsIntegerLike<A> && kIsIntegerLike<B>) {
    return SafeLess(ToInteger(a), ToInteger(b));
  } else {
    return a < b;
  }
}

// Enums print as their numbers, small integer types as numbers too.
template <typename T>
void PrintValue(std::ostream& os, const T& value) {
  if constexpr (std::is_enum_v<T>) {
    // An enumerator prints as its number, so SUSPEND_CHANNEL shows as 2.
    os << +static_cast<std::underlying_type_t<T>>(value);
  } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
    os << +value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    // Prints the word nullptr for a null-pointer literal operand.
    os << "nullptr";
  } else {
    os << value;
  }
}

// "a == b (a=1, b=2) ": the part of a failed comparison's line after
// "Check failed: ".
template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b, const char* expression,
                                               const char* aText, const char* bText) {
  std::ostringstream os;
  os << expression << " (" << aText << "=";
  PrintValue(os, a);
  os << ", " << bText << "=";
  PrintValue(os, b);
  // The trailing space lets text streamed after the macro follow directly, as in "a == b (a=1,
  // b=2) why".
  os << ") ";
  return std::make_unique<std::string>(os.str());
}

// Each returns null when the comparison holds, otherwise the failure text.
#define NIMBARI_DEFINE_CHECK_OP(name, holds)                                                  \
  template <typename A, typename B>                                                           \
  std::unique_ptr<std::string> Check##name(const A& a, const B& b, const char* expression,   \
                                           const char* aText, const char* bText) {            \
    if (holds) return nullptr;                                                                \
    return MakeCheckOpString(a, b, expression, aText, bText);                                 \
  }
// LE, GT and GE come from Less by swapping or negating its operands, so only Less is needed for
// ordering; GT(3, 2) holds because Less(2, 3) holds.
NIMBARI_DEFINE_CHECK_OP(EQ, Equal(a, b))
NIMBARI_DEFINE_CHECK_OP(NE, !Equal(a, b))
NIMBARI_DEFINE_CHECK_OP(LT, Less(a, b))
NIMBARI_DEFINE_CHECK_OP(LE, !Less(b, a))
NIMBARI_DEFINE_CHECK_OP(GT, Less(b, a))
NIMBARI_DEFINE_CHECK_OP(GE, !Less(a, b))
#undef NIMBARI_DEFINE_CHECK_OP

}  // namespace nimbari::base::internal

#endif  // NIMBARI_BASE_CHECK_OP_H
