#pragma once
// The decision-model client: one batch of questions to an outside decision-model service over
// HTTPS, the answers keyed by question name. Two body layouts: the list form (provider "openai")
// and the keyed form (providers "jev" and "typesafe").
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

struct DecisionRequest {
  std::string address;  // origin and path
  std::string mode;     // the model name
  std::string api_key;  // sent as "Bearer <key>"
  bool list_form = false;
};

struct DecisionChoice {
  std::string value;
  std::string description;
};

struct DecisionQuestion {
  std::string name;
  std::string instructions;
  // Absent: a yes-or-no question; present (also empty): a choice question. Several questions
  // may share one list.
  std::optional<std::span<const DecisionChoice>> choices;
};

using DecisionAnswers = std::unordered_map<std::string, base::json::Value>;

// The decision model's time limit for one request.
inline constexpr std::uint32_t kDecisionTimeoutSeconds = 90;

// The compact JSON body of one request.
std::string decision_request_body(bool list_form, std::string_view mode, std::string_view input,
                                  std::span<const DecisionQuestion> questions);

// The answers of a 200 reply's body, or the Korean error text.
base::Result<DecisionAnswers, std::string> decision_answers_read(std::string_view body);

// Sends the questions and reads the answers. Errors are Korean texts for the user: the
// transport's own, "판단 모델 요청 실패 (HTTP ...): ...", an unreadable reply. A key that would
// break the request's header (line breaks, control characters) is refused before sending.
base::Result<DecisionAnswers, std::string> decision_request(const DecisionRequest& request, std::string_view input,
                                                            std::span<const DecisionQuestion> questions);

// The (value, probability) pairs of a choice answer: "probabilities" as an array or an object,
// else "choice" with "confidence".
std::vector<std::pair<std::string, double>> decision_answer_picks(const base::json::Value& answer);

// The probability of a yes-or-no answer: "noul" when a number, else "probability".
std::optional<double> decision_answer_probability(const base::json::Value& answer);

}  // namespace plimo::app
