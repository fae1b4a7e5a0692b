#pragma once
// Glove fingers of self-retargeted actors: the hub's per-actor glove routes (performers, gains,
// model, the character's finger bones), the push of one glove frame to every actor fed by that
// glove as finished finger joints of its character, the models folder's glove model cache, the
// preview of the finger bones chained onto the solved joints, and the finger-model file fitted
// to an actor's character.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rigwise/glove_model.hpp"

namespace plimo::rigwise {

struct CharacterModel;

struct GloveRoute {
  std::uint32_t actor = 0;
  std::vector<FingerRecord> records;
  std::vector<std::string> bones;     // finger roles of the character's finger bones, in order
  std::optional<FingerBasis> basis;   // none without finger roles
  std::optional<std::uint32_t> left;  // glove performers
  std::optional<std::uint32_t> right;
  std::map<std::string, GloveQuat, std::less<>> rotations;  // newest glove-driven rotation of each role
  double finger_gain = 1.0;
  double thumb_gain = 1.0;
  std::shared_ptr<const GloveModel> model;
  std::shared_ptr<const rig::RigSetup> rig;
};

// What the scene says about one actor's gloves.
struct GloveRouteSettings {
  std::uint32_t actor = 0;
  std::string model;  // file name in the models folder; empty for the built-in model
  std::optional<std::uint32_t> left;
  std::optional<std::uint32_t> right;
  float finger_gain = 1.0f;
  float thumb_gain = 1.0f;
};

// A plain file name of the models folder: not empty, not "." or "..", no '/' and no NUL. Only
// such a name names a model; anything else would reach outside the folder.
bool glove_model_name_plain(std::string_view name);

// Model files are a few dozen entries; what is larger is not read.
inline constexpr std::uint64_t kGloveModelMaxBytes = core::kFingerModelMaxBytes;

class GloveRouting {
 public:
  explicit GloveRouting(std::filesystem::path models_dir);

  // The model of a file of the models folder, loaded once and kept while the routing lives; the
  // empty name gives the built-in model. None when the file cannot be read or loaded (not kept,
  // so the next call tries again) or the name is not a plain file name.
  std::shared_ptr<const GloveModel> model(std::string_view name);

  // Routes for exactly these actors: new ones start empty; performers, gains and model are set
  // from the settings (the built-in model when the file gives none). `character` gives an
  // actor's loaded character, or null.
  void apply(const std::vector<GloveRouteSettings>& actors,
             const std::function<std::shared_ptr<const CharacterModel>(std::uint32_t)>& character);
  // The actor's character finished loading (or went: null).
  void set_character(std::uint32_t actor, const CharacterModel* model);

  // One glove frame (hand 1 left, 2 right; 21 channels) to every matching route; each route
  // that wrote a joint offers a finger joint frame under performer 0x40000000 + its actor id
  // without waiting (a full or closed channel drops it).
  void push(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& channels, base::MonoTime received,
            core::events::EventSender& frames);

  // The preview: the solved joints' buffer followed by one transform (position, quaternion) per
  // finger bone of the actor's route, chained onto its parent.
  std::vector<float> append_finger_bones(std::uint32_t actor, std::vector<float> preview);

  std::optional<GloveRoute> route_for_tests(std::uint32_t actor);

 private:
  std::filesystem::path models_dir_;
  std::mutex cache_mu_;
  std::map<std::string, std::shared_ptr<const GloveModel>, std::less<>> cache_;
  std::mutex mu_;
  std::map<std::uint32_t, GloveRoute> routes_;
};

// The finger model fitted to a character, and its file name "<character>-Rigwise.json"; writes
// no file. An empty source name takes the built-in model.
struct FingerModelText {
  std::string file_name;
  std::string text;
};
base::Result<FingerModelText, std::string> glove_finger_model_for(const CharacterModel& character,
                                                                  const std::filesystem::path& models_dir,
                                                                  std::string_view source_name);

namespace glove_route_text {
inline constexpr std::string_view kNoFingers = "캐릭터에 손가락 본이 없어 손가락 모델을 만들 수 없어요";
inline constexpr std::string_view kNotPlainName = "모델 이름은 models 폴더 안의 파일 이름이어야 해요";
}  // namespace glove_route_text

}  // namespace plimo::rigwise
