#pragma once
// The OpenAPI 3.1.0 document of the local API, built from the route table on every request: one
// operation per route, parameters and request bodies taken from the routes' input schemas.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"

namespace plimo::app::api {

class ApiServer;

// The parameter names of a path template, in order, one at a time, as views into the template
// ("/v1/actors/{id}/rigwise/size-fit" gives "id"). The template is split at every "/"; a piece
// is a parameter when it is at least two bytes long and starts with "{" and ends with "}", so
// "{}" gives an empty name and a lone brace nothing. The template text must outlive the sequence.
class RouteTemplateParams {
 public:
  explicit RouteTemplateParams(std::string_view path_template) : rest_(path_template) {}

  // The next name; none once the template is used up.
  std::optional<std::string_view> next();

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(RouteTemplateParams* seq) : seq_(seq), current_(seq->next()) {}

    std::string_view operator*() const { return *current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    RouteTemplateParams* seq_ = nullptr;
    std::optional<std::string_view> current_;
  };

  // A single pass: begin() starts reading where the sequence stands.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

RouteTemplateParams route_template_params(std::string_view path_template);

// The document of a route table with the server URL on `port`.
json::Value openapi_document(std::span<const Route> routes, std::uint16_t port);

// GET /openapi.json (no token, sent bare): the document of the table being served, with the
// port api_info reports.
json::Value get_openapi(ApiServer& server);

}  // namespace plimo::app::api
