#pragma once
// How a subsystem joins the program: one Module with the operations the front
// end calls by name, the server routes it answers, the steps it adds to the
// catalogue operations, and its start and stop steps. The App applies the
// calls gate, the exception boundary and the management rule once, for every
// operation of every module.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/catalogue_hooks.h"
#include "core/launch/bootstrap_state.h"
#include "core/server/app_entry.h"
#include "core/server/local_app_server.h"
#include "core/server/page_origin.h"
#include "core/skill/skill_route.h"
#include "platform/window_shell.h"

namespace quorvel {

// Whether an operation refuses inside a distribution (the embedded app's
// executable offers no catalogue management).
enum class Management { Open, Locked };

struct Operation {
  std::string name;
  Management management = Management::Open;
  // The JSON array of arguments in; the JSON result (its keys in the order
  // the record builds them, as the page gets them) or the error out.
  std::function<Result<OrderedJson>(const Json& args)> call;
};

// A window of the module's own for the address of the address modes
// ("internal-browser", "remote-app"); one module at most offers it.
struct AddressWindowHooks {
  // Shows the address and gives it as it normalised it.
  std::function<Result<std::string>(std::string_view url)> open;
  // The menu bar of a window in an address mode ("internal-browser", "remote-app").
  std::function<AppMenu()> menu;
};

// A script a skill gives the HTML pages of the apps that have it (the skill's
// page bridge), made for the app.
struct PageScript {
  std::string_view skillKey;
  std::function<std::string(std::string_view appID)> script;
};

struct Module {
  std::string name;
  std::vector<Operation> operations;
  std::vector<ServerRoute> routes;
  // The skill routes it offers below "/__quorvel__/api/skills/".
  std::vector<SkillRoute> skills;
  // The server route that serves the skill routes of every module (one module
  // offers it); the routes stay put while the App lives.
  std::function<ServerRoute(std::span<const SkillRoute> routes)> serveSkills;
  std::vector<PageScript> pageScripts;
  // The files that hand an app's requests to this module when its folder
  // holds one; no two modules register the same file.
  std::vector<AppEntry> appEntries;
  CatalogueHooks catalogue;
  // What the local server asks while serving app pages; each hook is taken
  // from the first module that sets it.
  AppServingHooks serving;
  // Once the catalogue is open, before the local server starts; a failure
  // fails the start-up.
  std::function<Status()> catalogueReady;
  // Once the local server runs, when the process shows one app (its own
  // window or a distribution's), with that app's id.
  std::function<void(std::string_view appID)> appLaunched;
  AddressWindowHooks addressWindow;
  // Adds its share to what Bootstrap answers outside a distribution (the
  // distribution builder's saved defaults), once start-up has ended.
  std::function<void(BootstrapInputs&)> bootstrap;
  // The origins of the pages it serves outside the local server, each bound
  // to the app it serves: such a page acts for that app alone.
  std::function<std::vector<PageOrigin>()> pageOrigins;
  // At the stop, in reverse module order, before the local server closes,
  // with the launched app's id (empty when none).
  std::function<void(std::string_view appID)> stop;
};

struct DistributionRuntime;

// One call as the window makes it: the management rule first (before any
// argument is read), then the operation, an exception turned into its error.
// The caller holds the calls gate.
Result<OrderedJson> invokeOperation(const Operation& operation, const Json& args, const DistributionRuntime* distribution);

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A result taken by value moves into the answer: a long list is not copied.
template <class T>
OrderedJson toWire(T&& value) {
  if constexpr (requires { toJson(std::forward<T>(value)); }) {
    return OrderedJson(toJson(std::forward<T>(value)));
  } else if constexpr (requires { toJson(*value.begin()); }) {
    OrderedJson out = OrderedJson::array();
    if constexpr (requires { value.size(); }) out.get_ref<OrderedJson::array_t&>().reserve(value.size());
    for (const auto& item : value) out.push_back(OrderedJson(toJson(item)));
    return out;
  } else {
    return OrderedJson(std::forward<T>(value));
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
Result<OrderedJson> invoke(Target& target, const Json& args, std::index_sequence<I...>) {
  using Sig = Signature<decltype(Fn)>;
  using Args = typename Sig::Args;
  std::tuple<Result<std::tuple_element_t<I, Args>>...> decoded{argAt<std::tuple_element_t<I, Args>>(args, I)...};
  const Error* bad = nullptr;
  ((bad = bad ? bad : (std::get<I>(decoded) ? nullptr : &std::get<I>(decoded).error())), ...);
  if (bad) return fail(*bad);
  using R = typename Sig::Ret;
  if constexpr (std::is_void_v<R>) {
    (target.*Fn)(std::move(*std::get<I>(decoded))...);
    return OrderedJson(nullptr);
  } else {
    auto out = (target.*Fn)(std::move(*std::get<I>(decoded))...);
    if constexpr (std::is_same_v<R, Status>) {
      if (!out) return fail(out.error());
      return OrderedJson(nullptr);
    } else if constexpr (IsResult<R>::value) {
      if (!out) return fail(out.error());
      return toWire(std::move(*out));
    } else {
      return toWire(std::move(out));
    }
  }
}

template <auto Fn>
constexpr std::size_t arity = std::tuple_size_v<typename Signature<decltype(Fn)>::Args>;

}  // namespace detail

// An operation made from a member function of the object `make` gives for each
// call: its arguments are read from the JSON array in order (missing ones take
// their empty value), its result is the record's JSON, an error crosses as its text.
template <auto Fn, class Make>
Operation op(std::string name, Make make, Management management = Management::Open) {
  return {std::move(name), management, [make = std::move(make)](const Json& args) {
            decltype(auto) target = make();
            return detail::invoke<Fn>(target, args, std::make_index_sequence<detail::arity<Fn>>{});
          }};
}

// The same for a callable (a lambda with a fixed signature).
template <class F>
Operation fn(std::string name, F f, Management management = Management::Open) {
  return {std::move(name), management, [f = std::move(f)](const Json& args) {
            return detail::invoke<&F::operator()>(f, args, std::make_index_sequence<detail::arity<&F::operator()>>{});
          }};
}

}  // namespace quorvel
