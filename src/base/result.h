// The result type every fallible call returns, and the early-return macros built on it.
// Header-only and stateless: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace base

#define AMBREL_BASE_CONCAT_INNER(a, b) a##b
#define AMBREL_BASE_CONCAT(a, b) AMBREL_BASE_CONCAT_INNER(a, b)

// The operand is taken by value so an lvalue Result in the caller is never moved from.
#define TRY(...)                                                                            \
  do {                                                                                      \
    auto ambrel_try_result_ = (__VA_ARGS__);                                                \
    if (!ambrel_try_result_) return std::unexpected(std::move(ambrel_try_result_).error()); \
  } while (0)

#define CO_TRY(...)                                                                            \
  do {                                                                                         \
    auto ambrel_try_result_ = (__VA_ARGS__);                                                   \
    if (!ambrel_try_result_) co_return std::unexpected(std::move(ambrel_try_result_).error()); \
  } while (0)

// The expression is variadic so template arguments with commas need no extra parentheses.
#define ASSIGN_OR_RETURN(decl, ...) \
  AMBREL_BASE_ASSIGN_OR_RETURN_IMPL(AMBREL_BASE_CONCAT(ambrel_aor_, __COUNTER__), decl, __VA_ARGS__)
#define AMBREL_BASE_ASSIGN_OR_RETURN_IMPL(tmp, decl, ...)   \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = *std::move(tmp)

#define CO_ASSIGN_OR_RETURN(decl, ...) \
  AMBREL_BASE_CO_ASSIGN_OR_RETURN_IMPL(AMBREL_BASE_CONCAT(ambrel_aor_, __COUNTER__), decl, __VA_ARGS__)
#define AMBREL_BASE_CO_ASSIGN_OR_RETURN_IMPL(tmp, decl, ...)   \
  auto tmp = (__VA_ARGS__);                                    \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = *std::move(tmp)
