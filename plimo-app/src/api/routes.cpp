#include "plimo/app/api/routes.hpp"

#include <array>

namespace plimo::app::api {

namespace {

// The operations, in table order: request matching walks it from the top, so literal paths stand
// before the parameter paths they would otherwise fall under (/v1/scenes/current before
// /v1/scenes/{name}). A route joins the table together with its handler.
const std::array<Route, 0> kRoutes{};

// The pieces of a path template or request path between "/" characters, without empty ones.
std::vector<std::string_view> template_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

bool is_parameter(std::string_view piece) { return piece.size() >= 2 && piece.front() == '{' && piece.back() == '}'; }

}  // namespace

std::string_view ApiRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

std::span<const Route> api_routes() { return kRoutes; }

const Route* route_by_name(std::span<const Route> routes, std::string_view name) {
  for (const Route& r : routes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

RouteMatch match_route(std::span<const Route> routes, std::string_view method,
                       const std::vector<std::string>& segments) {
  RouteMatch out;
  for (const Route& r : routes) {
    const std::vector<std::string_view> pieces = template_pieces(r.path);
    if (pieces.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool matches = true;
    for (std::size_t i = 0; i < pieces.size() && matches; ++i) {
      if (is_parameter(pieces[i])) {
        params.emplace_back(std::string(pieces[i].substr(1, pieces[i].size() - 2)), segments[i]);
      } else if (pieces[i] != segments[i]) {
        matches = false;
      }
    }
    if (!matches) continue;
    if (r.method == method) {
      out.route = &r;
      out.params = std::move(params);
      out.allowed.clear();
      return out;
    }
    out.allowed.push_back(r.method);
  }
  return out;
}

}  // namespace plimo::app::api
