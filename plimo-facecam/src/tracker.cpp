/*
 * Follows faces from frame to frame and ties each to an identity that outlives it on screen. A
 * step runs the mesh on the region each face left behind, detects again when needed, turns
 * unexplained detections into new or returning faces, then computes blendshapes and head pose and
 * now and then checks identities by embedding. Faces hold the short-lived motion state and point
 * by id into the list of tracks, which hold embeddings, names and slots. The order of the stages
 * matters, because each works on the faces and miss counts the one before left. A failing model
 * run ends the step early with the state changed so far.
 */
#include "plimo/facecam/tracker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "plimo/base/float_text.hpp"
#include "plimo/facecam/crop_pool.hpp"

namespace plimo::facecam {

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

float box_size(const Box& b) { return std::max(b[2], b[3]); }
float centre_x(const Box& b) { return b[0] + b[2] / 2; }
float centre_y(const Box& b) { return b[1] + b[3] / 2; }
Box detection_box(const FaceDetection& d) { return {d.x, d.y, d.width, d.height}; }

// The pointer is good only until the track list changes: adding a track can reallocate it and
// erasing shifts it. Callers therefore keep ids across such calls and look the track up again.
IdentityTrack* find_track(FaceTracker& t, std::uint32_t id) {
  for (auto& tr : t.tracks) {
    if (tr.id == id) return &tr;
  }
  return nullptr;
}

// An unknown id scores a neutral 0, while a known track with an empty gallery scores the lowest
// float.
float similarity_to(FaceTracker& t, std::uint32_t id, std::span<const float> e) {
  const IdentityTrack* tr = find_track(t, id);
  return tr != nullptr ? identity_similarity(*tr, e) : 0.0f;
}

// Stamping the time here starts the countdown after which a short-lived track is forgotten. A
// hidden track is also what makes re-identification possible, since visible ones are never
// proposed for a new face.
void hide(FaceTracker& t, std::uint32_t id, double now) {
  if (IdentityTrack* tr = find_track(t, id)) {
    tr->visible = false;
    tr->last_seen = now;
  }
}

void say(FaceTracker& t, const std::string& line) {
  if (t.diagnostics) {
    t.diagnostics(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

std::string fixed(float v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

std::string box_text(const Box& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) s += ", ";
    base::append_json_f32(s, b[i]);
  }
  return s + "]";
}

// Filters and limiter stay empty when switched off, and the step skips the empty ones. Each face
// gets its own set because they carry history from one frame to the next.
TrackedFace fresh_face(const TrackerParams& p) {
  TrackedFace f;
  if (p.max_step > 0) {
    StepLimiter l;
    l.max_step = p.max_step;
    f.limiter = l;
  }
  if (p.blend_filter) {
    f.blend_filters.emplace();
    f.blend_filters->fill(one_euro_new(p.blend_min_cutoff, p.blend_beta, p.blend_d_cutoff));
  }
  if (p.pose_filter) {
    f.pose_filters.emplace();
    f.pose_filters->fill(one_euro_new(p.pose_min_cutoff, p.pose_beta, p.pose_d_cutoff));
  }
  return f;
}

struct Candidate {
  std::vector<float> points;
  std::vector<float> embedding;
  Box box{};
  Roi roi;
  float score = 0;
};

// The anonymous identities beyond the cap go, least recently seen first; visible ones stay.
void cap_anonymous(FaceTracker& t) {
  // Each round recounts and erases at most one track, since erasing shifts the indices. The list
  // may stay over the cap when all the anonymous tracks are visible. Indices and pointers into the
  // tracks are stale after this.
  for (;;) {
    std::size_t anonymous = 0;
    std::size_t oldest = t.tracks.size();
    for (std::size_t i = 0; i < t.tracks.size(); ++i) {
      const auto& tr = t.tracks[i];
      if (tr.name || tr.slot) continue;
      ++anonymous;
      if (!tr.visible && (oldest == t.tracks.size() || tr.last_seen < t.tracks[oldest].last_seen)) oldest = i;
    }
    if (anonymous <= t.params.max_anonymous || oldest == t.tracks.size()) return;
    t.tracks.erase(t.tracks.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

}  // namespace

// Points are packed as x, y, z, and only the first 468 count towards the box. The result is left,
// top, width, height; no complete point gives an all-zero box.
Box face_box(std::span<const float> points) {
  const std::size_t n = std::min<std::size_t>(points.size() / 3, 468);
  if (n == 0) return {};
  float x0 = points[0], x1 = points[0], y0 = points[1], y1 = points[1];
  for (std::size_t k = 1; k < n; ++k) {
    x0 = std::min(x0, points[k * 3]);
    x1 = std::max(x1, points[k * 3]);
    y0 = std::min(y0, points[k * 3 + 1]);
    y1 = std::max(y1, points[k * 3 + 1]);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// Two 10 by 10 boxes shifted by 5 along x share 50 of 150, so the result is 0.33. Boxes that don't
// meet have their negative overlap cut to 0, and two empty boxes give 0 instead of dividing by
// zero.
float box_iou(const Box& a, const Box& b) {
  const float iw = std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
  const float ih = std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
  const float inter = iw * ih;
  const float uni = a[2] * a[3] + b[2] * b[3] - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

// The best dot product over the gallery, so one good sample is enough to match. It is a cosine
// only if the embeddings have unit length. An empty gallery gives the lowest float, which passes
// no threshold.
float identity_similarity(const IdentityTrack& track, std::span<const float> e) {
  float best = kLowest;
  for (const auto& g : track.gallery) {
    const std::size_t n = std::min(g.size(), e.size());
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s += g[i] * e[i];
    best = std::max(best, s);
  }
  return best;
}

// Fills up to the capacity, then overwrites in a ring. With a capacity of 3, the fourth sample
// replaces entry 0 and the fifth entry 1. The early return for 0 also keeps the modulo below from
// dividing by zero.
void track_gallery_push(IdentityTrack& track, std::vector<float> embedding, std::size_t capacity) {
  if (track.gallery.size() < capacity) {
    track.gallery.push_back(std::move(embedding));
    return;
  }
  if (capacity == 0) return;
  track.gallery[track.gallery_cursor % capacity] = std::move(embedding);
  ++track.gallery_cursor;
}

std::uint32_t tracker_new_track(FaceTracker& t, std::vector<float> embedding, const Box& bbox, double now) {
  // Past 4294967295 the counter wraps; an id still held (a registered person's) is skipped.
  std::uint32_t id = t.next_track_id;
  // The ids that can't be used are 0 and at most one per track, so size + 2 tries in a row must
  // reach a free one.
  for (std::size_t tries = 0; tries <= t.tracks.size() + 1; ++tries) {
    if (id != 0 && find_track(t, id) == nullptr) break;
    ++id;
  }
  t.next_track_id = id + 1;
  IdentityTrack tr;
  tr.id = id;
  tr.gallery.push_back(std::move(embedding));
  tr.last_bbox = bbox;
  tr.last_seen = now;
  tr.visible = true;
  t.tracks.push_back(std::move(tr));
  // The new track is already visible, so the cap can't remove it. Older ones may go, which is why
  // the id is returned and not a pointer.
  cap_anonymous(t);
  return id;
}

FaceTracker tracker_new(OrtSession detector, OrtSession mesh, OrtSession blendshapes, OrtSession embedder) {
  FaceTracker t;
  const auto map = arkit_index_map();
  for (std::size_t i = 0; i < 52; ++i) {
    // Scores with no counterpart keep an empty entry, and the step leaves them out.
    if (map[i].found) t.arkit_map[i] = map[i].position;
  }
  t.detector.session = std::move(detector);
  t.mesh.session = std::move(mesh);
  // Up to three workers beside the tracking thread cut the faces' crops.
  const unsigned cores = std::thread::hardware_concurrency();
  // With 8 cores this gives 3 workers, with 2 it gives 1. With one core, or when the count is
  // unknown and reported as 0, it gives none. Mesh and detector share the one pool.
  t.mesh.pool = std::make_shared<CropPool>(std::min(3u, cores > 1 ? cores - 1 : 0u));
  t.detector.pool = t.mesh.pool;
  t.blendshapes.session = std::move(blendshapes);
  t.embedder.session = std::move(embedder);
  return t;
}

base::Result<std::vector<FaceTrackOutput>, std::string> facecam_tracker_step(FaceTracker& t, const FrameView& frame,
                                                                             double now) {
  const TrackerParams& p = t.params;
  const std::uint64_t index = t.frame_index++;
  using Clock = std::chrono::steady_clock;

  // Follow the faces through their regions.
  if (!t.faces.empty()) {
    std::vector<Roi> rois;
    rois.reserve(t.faces.size());
    for (const auto& f : t.faces) rois.push_back(f.roi);
    const auto t0 = Clock::now();
    auto meshes = facecam_mesh_run(t.mesh, frame, rois);
    t.stage_ms[kStageMesh] += ms_since(t0);
    if (!meshes) return base::unexpected(std::move(meshes.error()));
    for (std::size_t i = 0; i < t.faces.size(); ++i) {
      auto& f = t.faces[i];
      auto& m = (*meshes)[i];
      f.score = m.presence;
      // On a miss the old region and landmarks stay, so the next frame looks in the same place and
      // later stages still know where the face was. A NaN presence fails this test and counts as a
      // miss.
      if (m.presence >= p.mesh_min_score) {
        f.roi = roi_from_landmarks(m.points);
        f.landmarks = std::move(m.points);
        f.misses = 0;
      } else {
        ++f.misses;
      }
    }
    for (std::size_t i = 0; i < t.faces.size();) {
      // With max_misses at 2, the third miss in a row drops the face. The index moves on only when
      // nothing was erased.
      if (t.faces[i].misses > p.max_misses) {
        hide(t, t.faces[i].track_id, now);
        t.faces.erase(t.faces.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // Oldest first, so that when two regions have drifted onto the same face, the one followed
    // longest is kept and the younger is dropped.
    std::stable_sort(t.faces.begin(), t.faces.end(),
                     [](const TrackedFace& a, const TrackedFace& b) { return a.age > b.age; });
    std::vector<Box> kept;
    for (std::size_t i = 0; i < t.faces.size();) {
      const Box b = face_box(t.faces[i].landmarks);
      const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const Box& k) { return box_iou(b, k) >= 0.5f; });
      if (duplicate) {
        hide(t, t.faces[i].track_id, now);
        t.faces.erase(t.faces.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        kept.push_back(b);
        ++i;
      }
    }
  }

  // Detect when nothing is followed, a face is lost, or every few frames.
  const std::uint64_t interval = p.detect_interval == 0 ? 1 : p.detect_interval;
  const bool any_lost = std::any_of(t.faces.begin(), t.faces.end(), [](const TrackedFace& f) { return f.misses > 0; });
  if (t.faces.empty() || any_lost || index % interval == 0 || t.detect_now) {
    t.detect_now = false;
    const auto t0 = Clock::now();
    auto dets = facecam_detect(t.detector, frame);
    t.stage_ms[kStageDetect] += ms_since(t0);
    if (!dets) return base::unexpected(std::move(dets.error()));

    // Re-seed lost faces from detections around them.
    for (auto& f : t.faces) {
      if (f.misses == 0) continue;
      const Box fb = face_box(f.landmarks);
      const float s = std::max(box_size(fb), 1.0f);
      const FaceDetection* best = nullptr;
      for (const auto& d : *dets) {
        const Box db = detection_box(d);
        const float dist = std::hypot(centre_x(db) - centre_x(fb), centre_y(db) - centre_y(fb));
        const float ratio = box_size(db) / s;
        // For a lost face of 100 pixels, the detection's centre must lie within 35 pixels and its
        // size be at least 60 and under 170. The negated tests also turn NaN away.
        if (!(dist < 0.35f * s) || !(ratio >= 0.6f && ratio < 1.7f)) continue;
        if (best == nullptr || d.score >= best->score) best = &d;
      }
      // Only the region moves. The face still counts as lost until the mesh confirms it on the
      // next frame or a candidate below is given back to it.
      if (best != nullptr) f.roi = roi_from_detection(*best);
    }

    // Detections that no followed face explains.
    std::vector<const FaceDetection*> fresh;
    for (const auto& d : *dets) {
      const Box db = detection_box(d);
      if (!(box_size(db) >= p.min_face_px)) continue;
      bool is_new = true;
      for (const auto& f : t.faces) {
        // Lost faces explain nothing, so a detection on top of one still becomes a candidate that
        // can revive it.
        if (f.misses != 0) continue;
        const Box fb = face_box(f.landmarks);
        const float cx = centre_x(db);
        const float cy = centre_y(db);
        const bool inside = cx > fb[0] && cx < fb[0] + fb[2] && cy > fb[1] && cy < fb[1] + fb[3];
        // The centre test catches a detection box much smaller or larger than the landmark box,
        // where the overlap ratio is low though both show the same face.
        if (!(box_iou(db, fb) < 0.2f) || inside) {
          is_new = false;
          break;
        }
      }
      if (is_new) fresh.push_back(&d);
    }
    const std::size_t room = static_cast<std::size_t>(2 * p.max_slots);
    if (!fresh.empty() && t.faces.size() < room) {
      // Detections beyond the free room are dropped in the order the detector returned them and
      // have to be found again by a later detection.
      fresh.resize(std::min(fresh.size(), room - t.faces.size()));
      std::vector<Roi> first;
      for (const auto* d : fresh) first.push_back(roi_from_detection(*d));
      auto t1 = Clock::now();
      // The detection gives only a rough region. The first pass yields landmarks from which a
      // tighter region is cut, and the second pass on that one decides whether this is a face.
      auto pass1 = facecam_mesh_run(t.mesh, frame, first);
      t.stage_ms[kStageMesh] += ms_since(t1);
      if (!pass1) return base::unexpected(std::move(pass1.error()));
      std::vector<Roi> second;
      for (const auto& m : *pass1) second.push_back(roi_from_landmarks(m.points));
      t1 = Clock::now();
      auto pass2 = facecam_mesh_run(t.mesh, frame, second);
      t.stage_ms[kStageMesh] += ms_since(t1);
      if (!pass2) return base::unexpected(std::move(pass2.error()));
      if (std::getenv("VOZEZED_DEBUG") != nullptr) {
        for (std::size_t j = 0; j < fresh.size(); ++j) {
          say(t, "[debug] det " + box_text(detection_box(*fresh[j])) + " score " + fixed(fresh[j]->score, 2) +
                     " roi1 " + roi_text(first[j]) + " p1 " + fixed((*pass1)[j].presence, 3) + " roi2 " +
                     roi_text(second[j]) + " p2 " + fixed((*pass2)[j].presence, 3) + "\n");
        }
      }

      // Candidates: good second passes that overlap no followed face nor each other.
      std::vector<Candidate> cands;
      for (std::size_t j = 0; j < fresh.size(); ++j) {
        auto& m = (*pass2)[j];
        if (!(m.presence >= p.mesh_min_score)) continue;
        const Box b = face_box(m.points);
        bool overlaps = false;
        for (const auto& f : t.faces) {
          if (f.misses == 0 && box_iou(b, face_box(f.landmarks)) >= 0.3f) overlaps = true;
        }
        for (const auto& c : cands) {
          if (box_iou(b, c.box) >= 0.3f) overlaps = true;
        }
        if (overlaps) continue;
        const auto t2 = Clock::now();
        // The embedding is computed only after the overlap tests, so duplicates don't cost a model
        // run. It must come before the landmarks are moved into the candidate.
        auto e = facecam_embed(t.embedder, frame, mesh_five_points(m.points));
        t.stage_ms[kStageEmbed] += ms_since(t2);
        if (!e) return base::unexpected(std::move(e.error()));
        cands.push_back(Candidate{std::move(m.points), std::move(*e), b, second[j], m.presence});
      }

      // A lost face nearby takes its candidate back when the embedding agrees.
      std::vector<Candidate> news;
      for (auto& c : cands) {
        std::size_t chosen = t.faces.size();
        float best_d = 0;
        for (std::size_t fi = 0; fi < t.faces.size(); ++fi) {
          const auto& f = t.faces[fi];
          if (f.misses == 0) continue;
          const Box fb = face_box(f.landmarks);
          const float fs = std::max(box_size(fb), 1.0f);
          // Distance is measured in sizes of the lost face: 60 pixels away from a 100 pixel face
          // gives 0.6. The nearest lost face within reach is chosen.
          const float d = std::hypot(centre_x(c.box) - centre_x(fb), centre_y(c.box) - centre_y(fb)) / fs;
          const float ratio = box_size(c.box) / fs;
          if (!(d < 1.0f) || !(ratio >= 0.5f && ratio < 2.0f)) continue;
          if (chosen == t.faces.size() || d < best_d) {
            chosen = fi;
            best_d = d;
          }
        }
        if (chosen == t.faces.size()) {
          news.push_back(std::move(c));
          continue;
        }
        auto& f = t.faces[chosen];
        const float sim = similarity_to(t, f.track_id, c.embedding);
        bool takes = sim >= p.match_similarity;
        // Reaching the threshold isn't enough: the lost face's identity must also beat every other
        // named one by the margin, or a look-alike could inherit it.
        for (const auto& tr : t.tracks) {
          if (!takes) break;
          if (tr.id == f.track_id || !tr.name) continue;
          if (!(sim - identity_similarity(tr, c.embedding) >= p.match_margin)) takes = false;
        }
        if (takes) {
          f.roi = c.roi;
          f.landmarks = std::move(c.points);
          f.score = c.score;
          // Clearing the misses lets this same step compute fresh outputs for the face, and keeps
          // later candidates from claiming it.
          f.misses = 0;
          continue;
        }
        // Someone else stands almost where the lost face was, so that face is given up now. At 0.5
        // or further it stays lost until its misses run out. The track must be hidden first,
        // because the last face is then moved into this place and the reference names another
        // face.
        if (best_d < 0.5f) {
          hide(t, f.track_id, now);
          t.faces[chosen] = std::move(t.faces.back());
          t.faces.pop_back();
        }
        news.push_back(std::move(c));
      }

      // Returning faces get their old identity back.
      struct Proposal {
        std::size_t face;
        std::size_t track;
        float sim;
      };
      std::vector<Proposal> proposals;
      for (std::size_t ni = 0; ni < news.size(); ++ni) {
        const auto& c = news[ni];
        // Faces under 80 pixels need 0.08 more similarity to get an old identity back.
        const float threshold = p.match_similarity + (box_size(c.box) < 80.0f ? 0.08f : 0.0f);
        float v = kLowest;
        std::vector<std::pair<float, std::size_t>> hidden;
        for (std::size_t ti = 0; ti < t.tracks.size(); ++ti) {
          const float s = identity_similarity(t.tracks[ti], c.embedding);
          if (t.tracks[ti].visible) {
            // Tracks on screen can't be proposed, but they still compete: a newcomer who looks
            // more like someone visible, or nearly as much, gets no old identity.
            v = std::max(v, s);
          } else {
            hidden.emplace_back(s, ti);
          }
        }
        if (hidden.empty()) continue;
        std::stable_sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const float b = hidden[0].first;
        // With a single hidden track the runner-up is the lowest float, so the margin test passes
        // by itself. The same holds for the visible best when nobody is visible.
        const float s = hidden.size() > 1 ? hidden[1].first : kLowest;
        if (b >= threshold && b > v && b - s >= p.match_margin && b - v >= p.match_margin) {
          proposals.push_back({ni, hidden[0].second, b});
        }
      }
      // Strongest match first. If two new faces want the same track at 0.8 and 0.7, the first gets
      // it and the other becomes a new identity, as each face proposes only its best track.
      std::stable_sort(proposals.begin(), proposals.end(),
                       [](const Proposal& a, const Proposal& b) { return a.sim > b.sim; });
      std::vector<std::optional<std::size_t>> granted(news.size());
      std::vector<bool> track_taken(t.tracks.size(), false);
      for (const auto& pr : proposals) {
        if (granted[pr.face] || track_taken[pr.track]) continue;
        granted[pr.face] = pr.track;
        track_taken[pr.track] = true;
        say(t,
            "[track] re-identified ID " + std::to_string(t.tracks[pr.track].id) + " (cos " + fixed(pr.sim, 2) + ")\n");
      }
      // Resolve grants to ids before new identities may change the list.
      std::vector<std::optional<std::uint32_t>> granted_id(news.size());
      for (std::size_t ni = 0; ni < news.size(); ++ni) {
        if (granted[ni]) granted_id[ni] = t.tracks[*granted[ni]].id;
      }
      for (std::size_t ni = 0; ni < news.size(); ++ni) {
        auto& c = news[ni];
        std::uint32_t id = 0;
        // A granted track stays hidden until its turn, so the cap may have erased it while an
        // earlier new face was added. The lookup then finds nothing and the face gets a new
        // identity.
        IdentityTrack* tr = granted_id[ni] ? find_track(t, *granted_id[ni]) : nullptr;
        if (tr != nullptr) {
          id = tr->id;
          tr->visible = true;
          tr->last_seen = now;
          tr->last_bbox = c.box;
          if (identity_similarity(*tr, c.embedding) >= p.match_similarity) {
            track_gallery_push(*tr, std::move(c.embedding), p.gallery_capacity);
          }
        } else {
          id = tracker_new_track(t, std::move(c.embedding), c.box, now);
          say(t, "[track] new ID " + std::to_string(id) + "\n");
        }
        TrackedFace f = fresh_face(p);
        f.track_id = id;
        f.roi = c.roi;
        f.landmarks = std::move(c.points);
        f.score = c.score;
        // Brings the first identity check forward. With an interval of 30 the count starts at 25,
        // so the face is due after 5 measured frames, this one included. Short intervals start at
        // 0.
        f.since_embed = p.embed_interval > 5 ? p.embed_interval - 5 : 0;
        f.last_time = now;
        f.identity_ok = true;
        t.faces.push_back(std::move(f));
      }
    }
  }

  // Outputs, one per face.
  std::vector<FaceTrackOutput> outputs;
  outputs.reserve(t.faces.size());
  // Outputs and due flags share the index of the faces. Up to the final return, whatever removes a
  // face must remove its output too.
  std::vector<bool> due(t.faces.size(), false);
  for (std::size_t fi = 0; fi < t.faces.size(); ++fi) {
    auto& f = t.faces[fi];
    if (f.misses > 0) {
      FaceTrackOutput o;
      if (f.last_output) {
        // A lost face repeats its last output with the new score and is marked as held. Its
        // identity and slot are filled in again at the end.
        o = *f.last_output;
      } else {
        o.landmarks = f.landmarks;
        o.bbox = face_box(f.landmarks);
      }
      o.score = f.score;
      o.held = true;
      outputs.push_back(std::move(o));
      continue;
    }
    const auto t0 = Clock::now();
    auto scores = facecam_blendshapes_run(t.blendshapes, f.landmarks);
    t.stage_ms[kStageBlend] += ms_since(t0);
    if (!scores) return base::unexpected(std::move(scores.error()));
    FaceTrackOutput o;
    for (std::size_t l = 0; l < 52; ++l) {
      if (!t.arkit_map[l]) continue;
      const float v = (*scores)[l];
      // NaN is caught first, as clamping would let it through and it would then stay in the
      // filter's history.
      o.raw[*t.arkit_map[l]] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    }
    auto pose = head_pose_fit(f.landmarks);
    const HeadPose hp = pose ? *pose : HeadPose{};
    std::array<float, 52> values = o.raw;
    if (t.refine) values = refine_apply(*t.refine, refine_features(f.landmarks, hp, o.raw));
    // The floor keeps the step above zero for a face created in this very step, whose last time is
    // now, and for a clock that stands still or runs backwards.
    const float dt = static_cast<float>(std::max(now - f.last_time, 0.001));
    f.last_time = now;
    const Box box = face_box(f.landmarks);
    const float scale = face_filter_scale(box_size(box));
    // The limiter comes before the filter, so a sudden jump is cut before it enters the smoothing.
    if (f.limiter) step_limiter_apply(*f.limiter, values);
    if (f.blend_filters) {
      for (std::size_t k = 0; k < 52; ++k) {
        const float y = one_euro_update((*f.blend_filters)[k], values[k], dt, scale);
        values[k] = std::isnan(y) ? 0.0f : std::clamp(y, 0.0f, 1.0f);
      }
    }
    std::array<float, 4> q = hp.rotation;
    if (f.prev_rotation) {
      const auto& pr = *f.prev_rotation;
      // A quaternion and its negative are the same rotation. After (0, 0, 0, 1), a fit of (0, 0,
      // 0, -1) has a dot product of -1 and is flipped back; without this the filters below would
      // smooth through zero.
      if (pr[0] * q[0] + pr[1] * q[1] + pr[2] * q[2] + pr[3] * q[3] < 0) {
        for (float& c : q) c = -c;
      }
    }
    if (f.pose_filters) {
      for (std::size_t k = 0; k < 4; ++k) q[k] = one_euro_update((*f.pose_filters)[k], q[k], dt, scale);
      // Filtering the four components separately loses unit length, which the angle formulas need.
      // A zero or non-finite result falls back to no rotation.
      const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (n > 0 && std::isfinite(n)) {
        for (float& c : q) c /= n;
      } else {
        q = {0, 0, 0, 1};
      }
    }
    f.prev_rotation = q;
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    constexpr float kDeg = 57.29578f;
    // A quarter turn about y, (0, 0.707, 0, 0.707), gives atan2(1, 0), a yaw of 90 degrees. The
    // clamp in the pitch keeps a rounding error just past 1 from making asin return NaN.
    o.yaw = std::atan2(2 * (x * z + w * y), w * w - x * x - y * y + z * z) * kDeg;
    o.pitch = -std::asin(std::clamp(2 * (w * x - y * z), -1.0f, 1.0f)) * kDeg;
    o.roll = std::atan2(2 * (x * y + w * z), w * w - x * x + y * y - z * z) * kDeg;
    ++f.age;
    ++f.since_embed;
    // A face turned away keeps counting, so it is checked on the first measured frame where it
    // looks forward again.
    due[fi] = std::fabs(o.pitch) < 30 && std::fabs(o.yaw) < 35 && f.since_embed >= p.embed_interval;
    o.blendshapes = values;
    o.landmarks = f.landmarks;
    o.bbox = box;
    o.rotation = q;
    o.track_id = f.track_id;
    o.score = f.score;
    o.held = false;
    f.last_output = o;
    outputs.push_back(std::move(o));
  }

  // Identity checks of frontal faces now and then. A face that turns out to be someone else than
  // its identity (another face took its place) is let go with the face holding the identity it
  // shows, and both are found again as new faces are, so each gets its own identity back.
  std::vector<bool> let_go(t.faces.size(), false);
  for (std::size_t fi = 0; fi < t.faces.size(); ++fi) {
    if (!due[fi]) continue;
    auto& f = t.faces[fi];
    const auto t0 = Clock::now();
    // This loop only marks faces and changes tracks in place. Neither list grows or shrinks in it,
    // so the indices and the pointers into the tracks stay good.
    auto e = facecam_embed(t.embedder, frame, mesh_five_points(f.landmarks));
    t.stage_ms[kStageEmbed] += ms_since(t0);
    if (!e) return base::unexpected(std::move(e.error()));
    f.since_embed = 0;
    const float own = similarity_to(t, f.track_id, *e);
    const IdentityTrack* mine = find_track(t, f.track_id);
    const bool registered = mine != nullptr && mine->name.has_value();
    std::vector<std::pair<float, std::size_t>> named;
    for (std::size_t ti = 0; ti < t.tracks.size(); ++ti) {
      if (t.tracks[ti].name) named.emplace_back(identity_similarity(t.tracks[ti], *e), ti);
    }
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The best named track must reach the threshold and lead the second by the margin. With a
    // single named track there is no rival to beat.
    const bool ok = !named.empty() && named[0].first >= p.match_similarity &&
                    (named.size() == 1 || named[0].first - named[1].first >= p.match_margin);
    // A registered identity is in doubt until this check confirms it, and the output shows no slot
    // meanwhile. Anonymous ones have nothing to confirm.
    f.identity_ok = !registered;
    IdentityTrack* first = ok ? &t.tracks[named[0].second] : nullptr;
    if (registered && first != nullptr && first->id != f.track_id && first->visible) {
      let_go[fi] = true;
      for (std::size_t gi = 0; gi < t.faces.size(); ++gi) {
        if (t.faces[gi].track_id == first->id) let_go[gi] = true;
      }
      continue;
    }
    // No named identity fits clearly and its own doesn't fit either. If its own still reaches the
    // threshold, the face is kept with its identity unconfirmed.
    if (registered && first == nullptr && own < p.match_similarity) {
      let_go[fi] = true;
      continue;
    }
    if (first != nullptr && !(first->id != f.track_id && first->visible)) {
      // The face shows a named person who is hidden just now, so it switches to that identity on
      // the spot, and the old track is hidden with the current time.
      if (first->id != f.track_id) {
        hide(t, f.track_id, now);
        f.track_id = first->id;
        first->visible = true;
      }
      f.identity_ok = true;
      // A stricter bar than for matching: with match_similarity at 0.5 a sample needs 0.58.
      // Borderline samples would slowly pull a registered gallery towards someone else.
      if (named[0].first >= p.match_similarity + 0.08f) {
        track_gallery_push(*first, std::move(*e), p.gallery_capacity);
      }
    } else if (!registered && own >= p.match_similarity) {
      // An anonymous track collects samples at the plain threshold, so it learns more views of the
      // face while it is followed.
      if (IdentityTrack* tr = find_track(t, f.track_id)) track_gallery_push(*tr, std::move(*e), p.gallery_capacity);
    }
  }

  // From the back, so erasing doesn't shift the faces still to be visited. Hiding the tracks makes
  // them eligible again, and the forced detection finds the faces in the next step; they have no
  // output in this one.
  for (std::size_t fi = t.faces.size(); fi-- > 0;) {
    if (!let_go[fi]) continue;
    say(t, "[track] ID " + std::to_string(t.faces[fi].track_id) + " shows another face, looking again\n");
    hide(t, t.faces[fi].track_id, now);
    t.faces.erase(t.faces.begin() + static_cast<std::ptrdiff_t>(fi));
    outputs.erase(outputs.begin() + static_cast<std::ptrdiff_t>(fi));
    t.detect_now = true;
  }

  // Bookkeeping and slots.
  for (std::size_t fi = 0; fi < t.faces.size(); ++fi) {
    auto& f = t.faces[fi];
    IdentityTrack* tr = find_track(t, f.track_id);
    // A lost face refreshes neither the time nor the hits, so hits count measured frames only.
    if (f.misses == 0 && tr != nullptr) {
      tr->last_seen = now;
      tr->last_bbox = face_box(f.landmarks);
      ++tr->hits;
    }
    outputs[fi].track_id = f.track_id;
    // Set here for held outputs as well, because the copy they repeat was stored before its slot
    // was filled in.
    outputs[fi].slot = f.identity_ok && tr != nullptr ? tr->slot : std::nullopt;
  }

  // Forget short-lived anonymous identities a while after they left.
  std::erase_if(t.tracks, [&](const IdentityTrack& tr) {
    return !tr.visible && !tr.slot && tr.hits < p.min_hits && now - tr.last_seen >= 3.0;
  });
  return outputs;
}

}  // namespace plimo::facecam
