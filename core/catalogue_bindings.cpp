/*
 * Turns member functions of CatalogueOperations into table entries that are called by name with
 * JSON arguments. Each entry goes through invokeOp, which decodes the arguments by position,
 * builds a fresh operations object for the App, calls the function and turns its outcome into
 * JSON. The parameter and return types are read from the function pointer at compile time, so a
 * new operation needs only a line in the table, provided its types can be converted. The seams are
 * shared by the whole process and read anew for each call.
 */
#include "core/catalogue_bindings.h"

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app.h"

namespace quorvel {

namespace {

// Left without a body, so op<> on anything but a member function of CatalogueOperations does not
// compile.
template <class Fn>
struct OpSignature;
template <class R, class... A>
struct OpSignature<R (CatalogueOperations::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct OpSignature<R (CatalogueOperations::*)(A...) const> : OpSignature<R (CatalogueOperations::*)(A...)> {};

// A text argument arrives as std::string and is handed on as a view of it.
template <class T>
using Wire = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;

// I... numbers the parameters: for a function taking two texts it is 0, 1, and args is read at
// those positions.
template <auto Fn, std::size_t... I>
Result<Json> invokeOp(App& app, const Json& args, std::index_sequence<I...>) {
  using Sig = OpSignature<decltype(Fn)>;
  using Args = typename Sig::Args;
  // The tuple owns the decoded strings until the function returns, which keeps the string_view
  // parameters made from them valid during the call.
  std::tuple<Result<Wire<std::tuple_element_t<I, Args>>>...> decoded{
      detail::argAt<Wire<std::tuple_element_t<I, Args>>>(args, I)...};
  // Goes through the results from left to right and keeps the first error: if arguments 1 and 2
  // are both bad, the one at 1 is reported.
  const Error* bad = nullptr;
  ((bad = bad ? bad : (std::get<I>(decoded) ? nullptr : &std::get<I>(decoded).error())), ...);
  // Must come before the call below, which dereferences every result.
  if (bad) return fail(*bad);
  auto ops = catalogueOperationsFor(app);
  using R = typename Sig::Ret;
  if constexpr (std::is_void_v<R>) {
    (ops.*Fn)(*std::get<I>(decoded)...);
    return Json(nullptr);
  } else {
    auto out = (ops.*Fn)(*std::get<I>(decoded)...);
    if constexpr (std::is_same_v<R, Status>) {
      if (!out) return fail(out.error());
      return Json(nullptr);
    } else if constexpr (detail::IsResult<R>::value) {
      if (!out) return fail(out.error());
      // A result that can be iterated becomes a JSON array, item by item, and an empty one gives
      // [] instead of null. std::string has begin() too, so it is excluded to stay one text.
      if constexpr (requires { out->begin(); } && !std::is_same_v<std::decay_t<decltype(*out)>, std::string>) {
        Json list = Json::array();
        for (const auto& item : *out) list.push_back(detail::toWire(item));
        return list;
      } else {
        return detail::toWire(*out);
      }
    } else {
      return detail::toWire(out);
    }
  }
}

template <auto Fn>
AppOperation op(std::string_view name) {
  using Args = typename OpSignature<decltype(Fn)>::Args;
  // Fn is a template argument, so the lambda needs no capture.
  return {name, [](App& app, const Json& args) {
            return invokeOp<Fn>(app, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
          }};
}

}  // namespace

// Created at first use; callers get the one shared object and may change it.
CatalogueSeams& catalogueSeams() {
  static CatalogueSeams seams;
  return seams;
}

CatalogueOperations catalogueOperationsFor(App& app) {
  const auto& seams = catalogueSeams();
  CatalogueContext ctx;
  ctx.db = &app.db();
  ctx.distribution = app.distribution();
  // Asks the App for its context when the shell is needed, not now. The App is held by reference
  // and must outlive the returned operations.
  ctx.shell = [&app] { return app.ctx(); };
  ctx.launcher = seams.launcher;
  ctx.opener = seams.opener;
  ctx.shortcuts = seams.shortcuts;
  ctx.executablePath = seams.executablePath;
  ctx.startTask = seams.startTask;
  ctx.dataServer = seams.dataServer;
  return CatalogueOperations(std::move(ctx));
}

std::span<const AppOperation> catalogueAppOperations() {
  using C = CatalogueOperations;
  // Built once and never changed afterwards, so the returned span stays valid.
  static const std::vector<AppOperation> table{
      op<&C::SuggestAppID>("SuggestAppID"),
      op<&C::ListApps>("ListApps"),
      op<&C::CreateApp>("CreateApp"),
      op<&C::UpdateApp>("UpdateApp"),
      op<&C::GetApp>("GetApp"),
      op<&C::DeleteApp>("DeleteApp"),
      op<&C::ListRequirements>("ListRequirements"),
      op<&C::AddRequirement>("AddRequirement"),
      op<&C::UpdateRequirement>("UpdateRequirement"),
      op<&C::DeleteRequirement>("DeleteRequirement"),
      op<&C::SelectHTMLFile>("SelectHTMLFile"),
      op<&C::ReadTextFile>("ReadTextFile"),
      op<&C::GenerateOrUpdateApp>("GenerateOrUpdateApp"),
      op<&C::LaunchApp>("LaunchApp"),
      op<&C::OpenAppLocation>("OpenAppLocation"),
      op<&C::RevealAppSourceFile>("RevealAppSourceFile"),
      op<&C::OpenDataRoot>("OpenDataRoot"),
      op<&C::CopyText>("CopyText"),
      op<&C::QuitApp>("QuitApp"),
      op<&C::CreateRemoteApp>("CreateRemoteApp"),
      op<&C::OpenExternalURL>("OpenExternalURL"),
      op<&C::OpenWhatsAppSendURL>("OpenWhatsAppSendURL"),
      op<&C::CreateDesktopShortcut>("CreateDesktopShortcut"),
  };
  return table;
}

}  // namespace quorvel
