#pragma once
// The operations of App that the front end calls by name. Each subsystem adds
// its own lines to the table in app_operations.cpp with `exported`.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace quorvel {

class App;

struct AppOperation {
  std::string_view name;
  // The JSON array of arguments in; the JSON result or the error out.
  std::function<Result<Json>(App&, const Json& args)> call;
};

std::span<const AppOperation> appOperations();

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
Json toWire(const T& value) {
  if constexpr (requires { toJson(value); }) {
    return Json(toJson(value));
  } else if constexpr (requires { toJson(*value.begin()); }) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(Json(toJson(item)));
    return out;
  } else {
    return Json(value);
  }
}

template <class T>
Result<T> argAt(const Json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return T{};
  try {
    return args[i].get<T>();
  } catch (const std::exception& e) {
    return fail("argumento " + std::to_string(i + 1) + " inválido: " + e.what());
  }
}

// A text argument arrives as std::string and is handed on as a view of it.
template <class T>
using Wire = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;

template <class Fn>
struct Signature;
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<Wire<std::decay_t<A>>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (C::*)(A...)> {};

template <auto Fn, class Target, std::size_t... I>
Result<Json> invoke(Target& target, const Json& args, std::index_sequence<I...>) {
  using Sig = Signature<decltype(Fn)>;
  using Args = typename Sig::Args;
  std::tuple<Result<std::tuple_element_t<I, Args>>...> decoded{argAt<std::tuple_element_t<I, Args>>(args, I)...};
  const Error* bad = nullptr;
  ((bad = bad ? bad : (std::get<I>(decoded) ? nullptr : &std::get<I>(decoded).error())), ...);
  if (bad) return fail(*bad);
  using R = typename Sig::Ret;
  if constexpr (std::is_void_v<R>) {
    (target.*Fn)(std::move(*std::get<I>(decoded))...);
    return Json(nullptr);
  } else {
    auto out = (target.*Fn)(std::move(*std::get<I>(decoded))...);
    if constexpr (std::is_same_v<R, Status>) {
      if (!out) return fail(out.error());
      return Json(nullptr);
    } else if constexpr (IsResult<R>::value) {
      if (!out) return fail(out.error());
      return toWire(*out);
    } else {
      return toWire(out);
    }
  }
}

template <auto Fn>
constexpr std::size_t arity = std::tuple_size_v<typename Signature<decltype(Fn)>::Args>;

}  // namespace detail

// An operation made from a member function of App: its arguments are read from
// the JSON array in order (missing ones take their empty value), its result is
// the record's JSON, and an error crosses as its text.
template <auto Fn>
AppOperation exported(std::string_view name) {
  return {name, [](App& app, const Json& args) {
            return detail::invoke<Fn>(app, args, std::make_index_sequence<detail::arity<Fn>>{});
          }};
}

// The same for a member function of the object that `Target` makes for the App.
template <auto Fn, auto Target>
AppOperation exportedOn(std::string_view name) {
  return {name, [](App& app, const Json& args) {
            auto target = Target(app);
            return detail::invoke<Fn>(target, args, std::make_index_sequence<detail::arity<Fn>>{});
          }};
}

}  // namespace quorvel
