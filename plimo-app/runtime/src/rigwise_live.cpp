// The self-retarget runtime of this build: plimo-rigwise's hub behind the runtime's interface.
#include <utility>

#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/rigwise/hub.hpp"

namespace plimo::app {

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a newly added kind. Missing leaves the switch and shares the final return with any value
// outside the enum.
RoleMatchKind kind_of(rig::RoleMatchKind k) {
  switch (k) {
    case rig::RoleMatchKind::Exact:
      return RoleMatchKind::Exact;
    case rig::RoleMatchKind::Suffix:
      return RoleMatchKind::Suffix;
    case rig::RoleMatchKind::Manual:
      return RoleMatchKind::Manual;
    case rig::RoleMatchKind::Unmapped:
      return RoleMatchKind::Unmapped;
    case rig::RoleMatchKind::Ambiguous:
      return RoleMatchKind::Ambiguous;
    case rig::RoleMatchKind::Missing:
      break;
  }
  return RoleMatchKind::Missing;
}

// Adapts the rigwise hub to the runtime's interface. Most calls pass straight through; the rest
// convert between the two sides' types, so callers need not know the rigwise ones. The shared
// pointer keeps the hub alive as long as this object, and it is used without a null check, so it
// must be set.
class LiveHub final : public RigwiseHub {
 public:
  explicit LiveHub(std::shared_ptr<rigwise::RigwiseHub> hub) : hub_(std::move(hub)) {}

  void apply_scene(const std::vector<RigwiseActorEntry>& actors) override {
    std::vector<rigwise::RigwiseSceneActor> items;
    items.reserve(actors.size());
    for (const RigwiseActorEntry& a : actors) {
      // The fields are given by position, so their order must follow RigwiseSceneActor; swapping
      // neighbours of the same type, such as two amplify values, would still compile. Disabled
      // actors are sent too, with their flag.
      items.push_back(rigwise::RigwiseSceneActor{a.name, a.rigwise, a.finger_model, a.left_glove, a.right_glove,
                                                 a.finger_amplify, a.thumb_amplify, a.id, a.enabled});
    }
    hub_->apply_scene(items);
  }
  void apply_lab(bool contact_blend, bool uniform_size) override { hub_->apply_lab(contact_blend, uniform_size); }
  std::vector<std::uint32_t> source_humans() override { return hub_->source_humans(); }
  void push_glove_frame(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& values,
                        base::MonoTime received) override {
    hub_->push_glove_frame(performer, hand, values, received);
  }
  std::optional<double> size_fit_auto_poll(std::uint32_t actor) override { return hub_->size_fit_auto_poll(actor); }
  base::Status<std::string> size_fit_start(std::uint32_t actor, double seconds, bool apply) override {
    return hub_->size_fit_start(actor, seconds, apply);
  }
  std::optional<base::json::Value> size_fit_status(std::uint32_t actor) override {
    auto st = hub_->size_fit_status(actor);
    // No status stays distinct from a status: the caller gets an empty optional, not a JSON null.
    if (!st) return std::nullopt;
    return rigwise::size_fit_status_to_value(*st);
  }
  void size_fit_cancel(std::uint32_t actor) override { hub_->size_fit_cancel(actor); }
  base::Status<std::string> prepare_mesh(std::uint32_t actor) override { return hub_->prepare_mesh(actor); }
  // Builds a fresh copy of the bones and roles on each call, so the result does not change when
  // the hub's model does. Null means the hub has no model for this actor. Bones keep their order
  // and parent values.
  std::shared_ptr<const CharacterModel> character(std::uint32_t actor) override {
    auto model = hub_->character(actor);
    if (!model) return nullptr;
    auto out = std::make_shared<CharacterModel>();
    for (const rigwise::CharacterBone& b : model->bones) out->bones.push_back(SkeletonBone{b.id, b.name, b.parent});
    for (const rig::RoleMatch& m : model->roles.matches) out->roles.push_back(CharacterRole{m.role, kind_of(m.kind)});
    return out;
  }
  base::Result<FingerModelFile, std::string> save_finger_model(std::uint32_t actor,
                                                               std::string_view base_model) override {
    auto made = hub_->save_finger_model(actor, base_model);
    if (!made) return base::unexpected(std::move(made).error());
    return FingerModelFile{std::move(made->file_name), std::move(made->text)};
  }
  base::json::Value status() override {
    base::json::Array actors;
    for (const rigwise::RigwiseActorStatus& s : hub_->status()) actors.push_back(rigwise::character_status_to_value(s));
    return base::json::Value(std::move(actors));
  }
  // Holds only the actors that have a problem, so an empty map means none was reported. The hub is
  // asked anew, so the answer can differ from an earlier status().
  std::map<std::uint32_t, std::string> problems() override {
    std::map<std::uint32_t, std::string> out;
    for (const rigwise::RigwiseActorStatus& s : hub_->status()) {
      if (auto why = rigwise::rigwise_problem(s)) out.insert_or_assign(s.actor, std::move(*why));
    }
    return out;
  }
  std::optional<std::vector<float>> bones(std::uint32_t actor) override { return hub_->bones(actor); }
  base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> display_mesh(
      std::uint32_t actor) override {
    return hub_->display_mesh(actor);
  }

 private:
  std::shared_ptr<rigwise::RigwiseHub> hub_;
};

class LiveRuntime final : public RigwiseRuntime {
 public:
  // Needs no running hub, so it can be asked before spawn.
  base::json::Value solver_info() override { return rigwise::solver_info_to_value(rigwise::solver_info_read()); }
  std::optional<RigwiseLink> spawn(sources::EventSender frames, const std::filesystem::path& rigwise_dir,
                                   const std::filesystem::path& models_dir) override {
    auto d = rigwise::rigwise_dispatch_spawn(std::move(frames), rigwise_dir, models_dir);
    // Input and hub are moved out of the dispatch result into the link, which then holds both; the
    // result is not used again.
    return RigwiseLink{std::move(d.input), std::make_shared<LiveHub>(std::move(d.hub))};
  }
};

}  // namespace

// Each call makes a new object. LiveRuntime has no fields of its own, so separate instances share
// nothing through it.
std::shared_ptr<RigwiseRuntime> rigwise_runtime_live() { return std::make_shared<LiveRuntime>(); }

}  // namespace plimo::app
