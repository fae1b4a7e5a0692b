/*
 * Sends a set of questions to a decision model over HTTP and reads the probabilities out of its
 * JSON reply. A request is written in one of two layouts, a list of questions or an object keyed
 * by question name, while the reader accepts answers in either shape whichever was sent. The reply
 * becomes a map from question name to raw answer, from which the caller then draws weighted picks
 * or a single probability. A failed exchange or an unreadable reply gives an error text, while an
 * odd shape inside one answer just gives an empty result.
 */
#include "plimo/app/services/decision/client.hpp"

#include <cstddef>

#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app {
namespace json = base::json;

namespace {

constexpr std::string_view kNoAnswers = "판단 모델 응답에 answers가 없어요";
constexpr std::size_t kErrorBodyChars = 300;

// The first n Unicode scalar values of s (an invalid byte counts as one).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Moving by the decoded length keeps the cut from splitting a character: 300 Hangul syllables
  // give 900 bytes, not 300.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += base::utf8_decode_at(s, i).len;
  return s.substr(0, i);
}

// A key that ends the header line or carries control bytes would smuggle headers into the request.
bool key_fits_header(std::string_view key) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // refused as control characters.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void list_question(json::Writer& w, const DecisionQuestion& q) {
  w.begin_object();
  w.key("type");
  // The presence of choices decides the type, so a present but empty list still makes a "choice"
  // question with an empty array.
  w.string(q.choices ? "choice" : "predicate");
  w.key("name");
  w.string(q.name);
  w.key("instructions");
  w.string(q.instructions);
  if (q.choices) {
    w.key("choices");
    w.begin_array();
    for (const DecisionChoice& c : *q.choices) {
      w.begin_object();
      w.key("value");
      w.string(c.value);
      w.key("description");
      w.string(c.description);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// In the keyed form a repeated key keeps its first place and takes its last content: the
// positions of the last occurrence of each key, in the order of the first occurrences.
template <class T, class Key>
std::vector<std::size_t> keyed_order(std::span<const T> items, Key key) {
  // The views used as keys point into items, so the key function must return text owned by the
  // items, not a temporary.
  std::unordered_map<std::string_view, std::size_t> slot;  // key -> index into out
  std::vector<std::size_t> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // try_emplace leaves an existing slot alone. For the keys a, b, a the positions go {0}, {0, 1}
    // and then {2, 1}: a stays first but takes its later content.
    auto [it, fresh] = slot.try_emplace(key(items[i]), out.size());
    if (fresh) {
      out.push_back(i);
    } else {
      out[it->second] = i;
    }
  }
  return out;
}

// The name is not written here because the caller has already used it as the key. Choices become
// an object from value to description, which is why repeated values have to be merged first.
void keyed_question(json::Writer& w, const DecisionQuestion& q) {
  w.begin_object();
  w.key("type");
  w.string(q.choices ? "choice" : "noul");
  w.key("instructions");
  w.string(q.instructions);
  if (q.choices) {
    w.key("criteria");
    w.begin_object();
    for (std::size_t i : keyed_order(*q.choices, [](const DecisionChoice& c) -> std::string_view { return c.value; })) {
      w.key((*q.choices)[i].value);
      w.string((*q.choices)[i].description);
    }
    w.end_object();
  }
  w.end_object();
}

// Accepts the null that a failed lookup gives, so callers can pass find results straight in. A
// number written as a string is not converted.
std::optional<double> number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

}  // namespace

std::string decision_request_body(bool list_form, std::string_view mode, std::string_view input,
                                  std::span<const DecisionQuestion> questions) {
  std::string out;
  // The guess just saves reallocations; 64 and 32 allow for keys and punctuation, and text that
  // grows through escaping makes the string grow as usual.
  std::size_t guess = input.size() + 64;
  for (const auto& q : questions) {
    guess += q.name.size() + q.instructions.size() + 64;
    if (q.choices) {
      for (const auto& c : *q.choices) guess += c.value.size() + c.description.size() + 32;
    }
  }
  out.reserve(guess);
  json::Writer w(out);
  w.begin_object();
  w.key("mode");
  w.string(mode);
  w.key(list_form ? "input" : "state");
  w.string(input);
  w.key("questions");
  if (list_form) {
    w.begin_array();
    for (const auto& q : questions) list_question(w, q);
    w.end_array();
  } else {
    w.begin_object();
    // Repeated question names are merged in this layout, since they would otherwise be duplicate
    // keys of one object; the list layout sends them as they are.
    for (std::size_t i : keyed_order(questions, [](const DecisionQuestion& q) -> std::string_view { return q.name; })) {
      w.key(questions[i].name);
      keyed_question(w, questions[i]);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

// An empty answers array or object is a valid, empty result. A missing answers member, or one that
// is neither array nor object, is an error.
base::Result<DecisionAnswers, std::string> decision_answers_read(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return base::unexpected("판단 모델 응답을 읽지 못했어요: " + root.error().text());
  json::Object* top = root->if_object();
  json::Value* answers = top != nullptr ? top->find("answers") : nullptr;
  DecisionAnswers out;
  if (answers != nullptr && answers->is_array()) {
    for (json::Value& a : *answers->if_array()) {
      const json::Object* o = a.if_object();
      const json::Value* name = o != nullptr ? o->find("name") : nullptr;
      if (name == nullptr || !name->is_string()) continue;
      // The name is copied out before the answer is moved into the map, because name points inside
      // that same answer.
      std::string key = *name->if_string();
      // When a name comes twice, the later answer replaces the earlier one.
      out.insert_or_assign(std::move(key), std::move(a));
    }
  } else if (answers != nullptr && answers->is_object()) {
    for (json::Member& m : *answers->if_object()) out.insert_or_assign(m.key, std::move(m.value));
  } else {
    return base::unexpected(std::string(kNoAnswers));
  }
  return out;
}

base::Result<DecisionAnswers, std::string> decision_request(const DecisionRequest& request, std::string_view input,
                                                            std::span<const DecisionQuestion> questions) {
  // Checked before the header is built, so a refused key means no request goes out.
  if (!key_fits_header(request.api_key)) {
    return base::unexpected(std::string("판단 모델 API 키에 줄바꿈이나 제어 문자가 있어요. 키를 다시 넣어 주세요."));
  }
  HttpHeaders headers = {{"Authorization", "Bearer " + request.api_key},
                         {"Content-Type", "application/json; charset=utf-8"}};
  std::string body = decision_request_body(request.list_form, request.mode, input, questions);
  auto reply = http_request("POST", request.address, headers, std::move(body), kDecisionTimeoutSeconds);
  if (!reply) return base::unexpected(std::move(reply.error()));
  // Other success codes, such as 204, count as failures too. The start of the body is quoted since
  // it often holds the reason.
  if (reply->status != 200) {
    return base::unexpected("판단 모델 요청 실패 (HTTP " + std::to_string(reply->status) +
                            "): " + std::string(first_chars(reply->body, kErrorBodyChars)));
  }
  return decision_answers_read(reply->body);
}

// Looks for a probabilities array, then a probabilities object, then a single choice. Once
// probabilities has one of the first two shapes its result is final, even if empty, and choice is
// not consulted. Entries without a numeric probability are skipped.
std::vector<std::pair<std::string, double>> decision_answer_picks(const json::Value& answer) {
  std::vector<std::pair<std::string, double>> out;
  const json::Object* o = answer.if_object();
  if (o == nullptr) return out;
  const json::Value* probs = o->find("probabilities");
  if (probs != nullptr && probs->is_array()) {
    for (const json::Value& item : *probs->if_array()) {
      const json::Object* io = item.if_object();
      if (io == nullptr) continue;
      auto p = number(io->find("probability"));
      if (!p) continue;
      const json::Value* value = io->find("value");
      std::string text;
      // A missing value and an explicit JSON null both give the text "null"; a number such as 3
      // becomes "3", so picks can be compared as text.
      if (value == nullptr) {
        text = "null";
      } else if (value->is_string()) {
        text = *value->if_string();
      } else {
        text = json::to_compact(*value);
      }
      out.emplace_back(std::move(text), *p);
    }
    return out;
  }
  if (probs != nullptr && probs->is_object()) {
    for (const json::Member& m : *probs->if_object()) {
      if (auto p = number(&m.value)) out.emplace_back(m.key, *p);
    }
    return out;
  }
  const json::Value* choice = o->find("choice");
  if (choice != nullptr && choice->is_string()) {
    // A choice without a numeric confidence is kept with weight 0 rather than dropped.
    out.emplace_back(*choice->if_string(), number(o->find("confidence")).value_or(0.0));
  }
  return out;
}

std::optional<double> decision_answer_probability(const json::Value& answer) {
  const json::Object* o = answer.if_object();
  if (o == nullptr) return std::nullopt;
  // A "noul" member that is absent or not a number falls through to "probability"; if that fails
  // too, the result is empty, which differs from a probability of 0.
  if (auto p = number(o->find("noul"))) return p;
  return number(o->find("probability"));
}

}  // namespace plimo::app
