/* Plimo Dozedide native solver: the C interface of the shared library.
 *
 * Every block is little-endian and packed exactly as declared here; the sizes and field offsets
 * are pinned below, so a caller in any language can build the blocks byte by byte. Reserved
 * fields are always zero. Every entry that can fail returns a status:
 *   0 success
 *   1 invalid argument: a null pointer, a value out of range, a block that fails its checks,
 *     an id that went backwards or repeats with other content, or a call the instance's state
 *     does not allow
 *   2 internal failure: no memory, or a solve produced values that are not finite or too large
 *   3 instance busy, 4 queue full or stopping (scheduler only), 5 no convergence
 * A refused call changes nothing and writes no output. No entry throws.
 *
 * Every instance entry locks the instance for the whole call; different instances share
 * nothing. solver_create and solver_destroy take no lock: nothing may use an instance while it
 * is being destroyed. */
#ifndef PLIMO_SOLVER_H
#define PLIMO_SOLVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PLIMO_SOLVER_API __attribute__((visibility("default")))
#else
#define PLIMO_SOLVER_API
#endif

#if defined(__cplusplus)
#define PLIMO_SOLVER_ASSERT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PLIMO_SOLVER_ASSERT(name, cond) _Static_assert(cond, #name)
#else
/* C99 has no static assertion: an array of negative size stops the compile instead. */
#define PLIMO_SOLVER_ASSERT(name, cond) typedef char plimo_solver_assert_##name[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SOLVER_OK = 0,
  SOLVER_INVALID = 1,
  SOLVER_INTERNAL = 2,
  SOLVER_BUSY = 3,
  SOLVER_QUEUE_FULL = 4,
  SOLVER_NO_CONVERGENCE = 5
};

/* Per-joint arrays hold 25 entries; only the instance's joint count (21..25) are used. Joint
 * order is the layout order that the configuration's layout flags give. */
enum { SOLVER_MAX_JOINTS = 25 };

/* Three row-major 3x3 rotations per joint. */
typedef struct JointBasisRecord {
  double inBasis[9];
  double preRotation[9];
  double axisBasis[9];
} JointBasisRecord;

/* The joint's bind description: five row-major 3x3 rotations and its bind offset (cm). */
typedef struct JointBindRecord {
  double outBasis[9];
  double rootWorldBasis[9];
  double rootBindBasis[9];
  double bindRotation[9];
  double parentBindRotation[9];
  double bindOffset[3];
} JointBindRecord;

/* Version 1, size 17392. Copied whole into the instance by solver_create. */
typedef struct SolverConfig {
  uint32_t version;
  uint32_t size;
  uint32_t layoutFlags; /* bit 0 Spine2, bit 1 Spine3 (needs bit 0), bits 2/3 toe ends */
  uint32_t jointCount;  /* 21 plus one per set layout bit */
  double sourceHipHeight;
  double characterHipHeight;
  double scale;            /* character to source, 0.25..3 */
  double slotVectors[75];  /* source offsets, three per canonical slot */
  double jointOffsets[75]; /* character offsets, three per joint */
  double calibrationValues[57];
  double toeEndCalibration[12];
  JointBasisRecord jointFrames[SOLVER_MAX_JOINTS];
  double modelOffsets[75]; /* aim offsets: equal to jointOffsets except on the toe ends */
  JointBindRecord jointModel[SOLVER_MAX_JOINTS];
} SolverConfig;

/* Version 1, size 3232. The per-settings frame block of the process entries. */
typedef struct SolverFrame {
  uint32_t version;
  uint32_t size;
  uint32_t frameFlags;       /* 0..31 */
  uint32_t rotationsPresent; /* 0 or 1; 1 is required by frameFlags bit 3 */
  uint64_t frameId;
  double stableHipThreshold;
  double hipLevelCm;
  double channelValues[99]; /* percent, 0..100: positionWeight, rotationWeight, pull per slot */
  double targetPositions[75];
  double targetRotations[225];
} SolverFrame;

/* Version 3, size 176. Limb order: left arm, right arm, left leg, right leg. */
typedef struct HumanParams {
  uint32_t version;
  uint32_t size;
  uint64_t paramsId;
  double limbWeights[4];
  double limbDirections[4][3];
  double confidenceLow;
  double confidenceHigh;
  double armReachWeight;
  double maxShoulder; /* radians, 0..pi/3 */
} HumanParams;

/* 184 bytes. */
typedef struct JointLimit {
  uint32_t kind; /* 0 measures only, 1 enforces */
  uint32_t reserved;
  double referenceRotation[4]; /* filled by the instance from its bind pose */
  double frameB[4];
  double minAngles[3];
  double maxAngles[3];
  double coneAngle;
  double stiffness[3];
  double restAngles[3];
  double restWeight;
} JointLimit;

/* 96 bytes. */
typedef struct IkContact {
  int32_t joint;
  uint32_t kind; /* priority level 0..3 */
  double point[3];
  double rotation[4];
  double positionWeight;
  double orientationWeight;
  double positionTolerance;
  double angleTolerance;
} IkContact;

/* Version 1, size 6992. parents, offsets, restRotations, rootPosition and every
 * referenceRotation are filled by the instance from its configuration; callers may leave them
 * zero. */
typedef struct IkModel {
  uint32_t version;
  uint32_t size;
  uint32_t jointCount;
  uint32_t contactCount;
  uint32_t maxIterations;
  uint32_t fullBodyMode; /* 1 runs the full-body solve; Goldilocks relations are then refused */
  int32_t parents[SOLVER_MAX_JOINTS];
  uint32_t reserved;
  double offsets[SOLVER_MAX_JOINTS][3];
  JointLimit limits[SOLVER_MAX_JOINTS];
  double restRotations[SOLVER_MAX_JOINTS][4];
  double rootPosition[3];
  IkContact contacts[8];
  double rootStiffness[3];
  double maxRootOffset;
  double lengthScale;
  double maxRotationStep;
  double maxTranslationStep;
  double damping;
  double holdWeight;
} IkModel;

/* Version 1, size 7008. The sequence must not go backwards between calls. */
typedef struct IkModelBlock {
  uint32_t version;
  uint32_t size;
  uint64_t sequence;
  IkModel model;
} IkModelBlock;

/* 40 bytes. */
typedef struct GoldilocksRelation {
  uint32_t id; /* 1..11, 18, 19; distinct within a block */
  uint32_t enabled;
  uint32_t reserved[2];
  double nearCm;
  double farCm;
  double hysteresisCm;
} GoldilocksRelation;

/* Version 4, size 704. Slots beyond relationCount are entirely zero. */
typedef struct GoldilocksBlock {
  uint32_t version;
  uint32_t size;
  uint32_t enabled;
  uint32_t relationCount;
  double acquireSeconds;
  double releaseSeconds;
  double maxGapSeconds;
  double maxSampleGapSeconds;
  GoldilocksRelation relations[16];
  double maxRatePerSecond;
  double reversalDeadband;
} GoldilocksBlock;

/* 112 bytes: one arm's section of the relation state. */
typedef struct GoldilocksArmState {
  uint32_t handSlot; /* 10 left, 14 right */
  uint32_t state;
  uint32_t relationId;
  uint32_t applied;
  double channelValues[3];
  double usedValues[3];
  double weight;
  double target;
  double distanceCm;
  double timeStep;
  uint32_t deadbandHeld;
  uint32_t rateLimited;
  uint32_t reserved[2];
} GoldilocksArmState;

/* 32 bytes. */
typedef struct GoldilocksRelationEntry {
  uint32_t id;
  uint32_t enabled;
  uint32_t sampleValid;
  uint32_t active;
  double distanceCm;
  double contribution;
} GoldilocksRelationEntry;

/* 768 bytes, written by solver_read_goldilocks_state. */
typedef struct GoldilocksRelationState {
  uint32_t version; /* always 4 */
  uint32_t active;
  uint32_t hasTimestamp;
  uint32_t relationCount;
  uint64_t sequence;
  uint64_t frameId;
  GoldilocksArmState arms[2];
  GoldilocksRelationEntry relations[16];
} GoldilocksRelationState;

/* 168 bytes: a position (cm) and a local and a world row-major rotation. */
typedef struct SolverJointPose {
  double position[3];
  double localRotation[9];
  double worldRotation[9];
} SolverJointPose;

/* 96 bytes: a limb end's target position and row-major rotation. */
typedef struct SolverLimbTarget {
  double position[3];
  double rotation[9];
} SolverLimbTarget;

/* 88 bytes: position in metres, local and world unit quaternions (x, y, z, w). */
typedef struct SolverJointRecord {
  double position[3];
  double localRotation[4];
  double worldRotation[4];
} SolverJointRecord;

/* 15264 bytes. */
typedef struct SolverOutput {
  uint32_t version; /* always 1 */
  uint32_t jointCount;
  uint32_t slotCount; /* 25 with a toe end in the layout, else 23 */
  uint32_t reserved;
  uint64_t sequence;
  uint64_t frameId;
  SolverJointPose solvedJoints[SOLVER_MAX_JOINTS];      /* by joint */
  SolverJointPose sourcePoseRecords[SOLVER_MAX_JOINTS]; /* by canonical slot */
  SolverLimbTarget limbEndTargets[4];                   /* Hand.L, Hand.R, Foot.L, Foot.R */
  double carriedValues[6];
  double jointPositions[SOLVER_MAX_JOINTS][3];
  double jointWorldFrames[SOLVER_MAX_JOINTS][9];
  double jointLocalFrames[SOLVER_MAX_JOINTS][9];
  SolverJointRecord jointRecords[SOLVER_MAX_JOINTS];
} SolverOutput;

/* Version 1, size 1416: joint positions and world rotations taken from an output. */
typedef struct PoseBlock {
  uint32_t version;
  uint32_t size;
  uint32_t jointCount;
  uint32_t reserved;
  double positions[SOLVER_MAX_JOINTS][3];
  double rotations[SOLVER_MAX_JOINTS][4];
} PoseBlock;

/* 32 bytes: the scheduler's timing of one submitted frame. */
typedef struct SchedulerTiming {
  double queueMs;
  double solveMs;
  double totalMs;
  uint32_t overBudget;
  uint32_t reserved;
} SchedulerTiming;

/* Version 3, size 136: the optional chain-pass block of solver_process. An enabled block is
 * refused (the chain pass has no prepared state in this library). */
typedef struct ChainPassBlock {
  uint32_t version;
  uint32_t size;
  uint32_t enabled;
  uint32_t strictLimits;
  uint32_t pull;
  uint32_t flags;    /* only bit 3, anticipation */
  double values[14]; /* bytes 24..128; values[11] (byte 112) is the largest foot step, cm */
} ChainPassBlock;

/* Version 1, size 24: the optional reference-state block of solver_process. It needs an IK model
 * block in the same call; sequence is the call's frame id and equals the params id and the model
 * sequence. */
typedef struct ReferenceStateBlock {
  uint32_t version;
  uint32_t size;
  uint64_t sequence;
  uint32_t enabled;
  uint32_t reserved;
} ReferenceStateBlock;

/* The optional mesh-contact and contact-track blocks of solver_process. Their features need the
 * instance's model mesh, which no entry installs: an enabled MeshContactSettings or
 * ContactTrackSettings is refused with 1, a disabled one is checked and stored. */

/* 72 bytes: keeps the triangles of group mask A at least offset apart from those of mask B along
 * direction (world space for joint -1, else in that joint's frame). */
typedef struct MeshContactRule {
  uint32_t maskA; /* bits 0..6, non-zero, no bit shared with maskB */
  uint32_t maskB;
  uint32_t kind; /* 0..3 */
  uint32_t reserved;
  int32_t joint; /* -1 or a joint index */
  uint32_t reserved2;
  double direction[3]; /* unit vector */
  double offset;       /* >= 0, margin + offset <= 100 */
  double tolerance;    /* 1e-9..1 */
  double weight;       /* 0..1; 0 switches the rule off */
} MeshContactRule;

/* Version 1, size 616. Only the first ruleCount rules are checked and used. */
typedef struct MeshContactSettings {
  uint32_t version;
  uint32_t size;
  uint32_t enabled;
  uint32_t ruleCount;  /* 0..8, at least 1 when enabled */
  uint32_t maxSolves;  /* 1..16 */
  uint32_t pairBudget; /* 1..10,000,000 */
  uint32_t maxPairs;   /* 1..256 */
  uint32_t reserved;
  double margin; /* 0..100 */
  MeshContactRule rules[8];
} MeshContactSettings;

/* Version 1, size 640. frameId is the call's frame id; meshRevision the model mesh's when
 * enabled. */
typedef struct MeshContactBlock {
  uint32_t version;
  uint32_t size;
  uint64_t frameId;
  uint64_t meshRevision;
  MeshContactSettings settings;
} MeshContactBlock;

/* Version 1, size 32: companion of MeshContactBlock, always given with it. */
typedef struct MeshContactOptions {
  uint32_t version;
  uint32_t size;
  uint32_t previousPose;    /* 0 or 1: the swept pass from the previous pose */
  uint32_t sweepIterations; /* 1..1024 */
  uint64_t frameId;
  double maxPoseAge; /* seconds, 1e-5..1 */
} MeshContactOptions;

/* Version 1, size 80: the thresholds of contact classification. */
typedef struct ContactThresholds {
  uint32_t version;
  uint32_t size;
  double contactDistance;    /* 1e-6..1000 */
  double hysteresisDistance; /* contactDistance..1e4 */
  double normalSpeedBand;    /* 0..1e5 */
  double slidingSpeed;       /* 0..1e5 */
  double releaseSpeed;       /* normalSpeedBand..1e5 */
  double holdTime;           /* 0..5 s */
  double maxTimeGap;         /* 1e-5..1 s */
  double minAlignment;       /* -1..1 */
  double maxTurn;            /* 0..pi */
} ContactThresholds;

/* Version 1, size 392. Entry i classifies the tracks of mesh-contact rule i. */
typedef struct ContactTrackSettings {
  uint32_t version;
  uint32_t size;
  uint32_t enabled;
  uint32_t entryCount;              /* 0..8, at least 1 when enabled; equals the rule count */
  ContactThresholds thresholds;     /* hysteresisDistance at most 100 */
  double mergeRadius;               /* > 0, at most hysteresisDistance */
  uint32_t modes[8];                /* 0 by motion, 1 always held, 2 always sliding */
  uint32_t directionChecks[8];      /* 0 or 1 */
  int32_t referenceJoints[8];       /* -1..joint count - 1 */
  double referenceDirections[8][3]; /* |x| <= 1; unit vectors where the check is 1 */
} ContactTrackSettings;

/* Version 1, size 424; needs MeshContactBlock and MeshContactOptions in the same call. */
typedef struct ContactTrackBlock {
  uint32_t version;
  uint32_t size;
  uint64_t frameId;
  uint64_t meshContactFrameId;
  uint64_t meshRevision;
  ContactTrackSettings settings;
} ContactTrackBlock;

/* Version 1, size 32; needs ContactTrackBlock in the same call, and a new frame id to change. */
typedef struct ContactTrackOptions {
  uint32_t version;
  uint32_t size;
  uint32_t pinning;           /* 0 or 1 */
  uint32_t maxPins;           /* 1..256 */
  double normalTolerance;     /* 1e-6..10 */
  double tangentialTolerance; /* 1e-6..10 */
} ContactTrackOptions;

/* A skinned triangle mesh of the mesh entries; opaque, owned by whoever created it. */
typedef struct SolverMesh SolverMesh;

/* One skinned vertex: four influences. Bone -1 follows only the root's displacement from its
 * rest position; weights are 0..1 and sum to 1 within 0.001 (bone -1 weights count). */
typedef struct MeshVertex {
  int32_t bones[4];
  double weights[4];
  double local[4][3]; /* the point in each influence bone's frame */
} MeshVertex;

/* A run of vertices and triangles sharing one transform applied after skinning. Groups cover
 * the vertices and triangles in order, and a group's triangles name only its own vertices. */
typedef struct MeshGroup {
  uint32_t firstVertex;
  uint32_t vertexCount;
  uint32_t firstTriangle;
  uint32_t triangleCount;
  int32_t bone; /* -2 no transform, -1 transform then the root's displacement, else a bone */
  uint32_t reserved;
  double transform[12]; /* 3x4, row by row; checked even for bone -2 */
} MeshGroup;

/* Version 1, size 64. The arrays are read by mesh_create only. Coordinates are finite with
 * magnitude at most 1e9. */
typedef struct MeshDesc {
  uint32_t version;
  uint32_t size;
  uint32_t boneCount;     /* 1..64 */
  uint32_t rootBone;      /* below boneCount */
  uint32_t vertexCount;   /* 1..1,000,000 */
  uint32_t triangleCount; /* 1..2,000,000 */
  uint32_t groupCount;    /* 1..vertexCount */
  uint32_t reserved;
  const double* bonePositions; /* boneCount x 3 */
  const MeshVertex* vertices;
  const uint32_t* triangles; /* triangleCount x 3 absolute vertex indices */
  const MeshGroup* groups;
} MeshDesc;

/* Written by a successful pose: the pose number (1 for the first) and the bounds of the
 * skinned vertices. */
typedef struct MeshPoseResult {
  uint64_t poseNumber;
  double minimum[3];
  double maximum[3];
} MeshPoseResult;

/* One surface point of a query. With found 0 the triangle is -1, the group 0xFFFFFFFF, the
 * distance the maximum distance and everything from point on zero. */
typedef struct MeshQueryHit {
  uint32_t found;
  int32_t triangle;
  uint32_t group;
  uint32_t degenerate; /* 1: the triangle has no usable normal (normal zero) */
  double distance;
  double point[3];
  double weights[3]; /* of the triangle's three vertices */
  double normal[3];
} MeshQueryHit;

/* One solver instance per actor; opaque. */
typedef struct NativeSolver NativeSolver;

PLIMO_SOLVER_ASSERT(joint_basis_size, sizeof(JointBasisRecord) == 216);
PLIMO_SOLVER_ASSERT(joint_bind_size, sizeof(JointBindRecord) == 384);
PLIMO_SOLVER_ASSERT(config_size, sizeof(SolverConfig) == 17392);
PLIMO_SOLVER_ASSERT(config_layout_flags, offsetof(SolverConfig, layoutFlags) == 8);
PLIMO_SOLVER_ASSERT(config_joint_count, offsetof(SolverConfig, jointCount) == 12);
PLIMO_SOLVER_ASSERT(config_source_hip, offsetof(SolverConfig, sourceHipHeight) == 16);
PLIMO_SOLVER_ASSERT(config_character_hip, offsetof(SolverConfig, characterHipHeight) == 24);
PLIMO_SOLVER_ASSERT(config_scale, offsetof(SolverConfig, scale) == 32);
PLIMO_SOLVER_ASSERT(config_slot_vectors, offsetof(SolverConfig, slotVectors) == 40);
PLIMO_SOLVER_ASSERT(config_joint_offsets, offsetof(SolverConfig, jointOffsets) == 640);
PLIMO_SOLVER_ASSERT(config_calibration, offsetof(SolverConfig, calibrationValues) == 1240);
PLIMO_SOLVER_ASSERT(config_toe_end, offsetof(SolverConfig, toeEndCalibration) == 1696);
PLIMO_SOLVER_ASSERT(config_joint_frames, offsetof(SolverConfig, jointFrames) == 1792);
PLIMO_SOLVER_ASSERT(config_model_offsets, offsetof(SolverConfig, modelOffsets) == 7192);
PLIMO_SOLVER_ASSERT(config_joint_model, offsetof(SolverConfig, jointModel) == 7792);

PLIMO_SOLVER_ASSERT(frame_size, sizeof(SolverFrame) == 3232);
PLIMO_SOLVER_ASSERT(frame_flags, offsetof(SolverFrame, frameFlags) == 8);
PLIMO_SOLVER_ASSERT(frame_rotations_present, offsetof(SolverFrame, rotationsPresent) == 12);
PLIMO_SOLVER_ASSERT(frame_id, offsetof(SolverFrame, frameId) == 16);
PLIMO_SOLVER_ASSERT(frame_stable_hip, offsetof(SolverFrame, stableHipThreshold) == 24);
PLIMO_SOLVER_ASSERT(frame_hip_level, offsetof(SolverFrame, hipLevelCm) == 32);
PLIMO_SOLVER_ASSERT(frame_channels, offsetof(SolverFrame, channelValues) == 40);
PLIMO_SOLVER_ASSERT(frame_positions, offsetof(SolverFrame, targetPositions) == 832);
PLIMO_SOLVER_ASSERT(frame_rotations, offsetof(SolverFrame, targetRotations) == 1432);

PLIMO_SOLVER_ASSERT(params_size, sizeof(HumanParams) == 176);
PLIMO_SOLVER_ASSERT(params_id, offsetof(HumanParams, paramsId) == 8);
PLIMO_SOLVER_ASSERT(params_weights, offsetof(HumanParams, limbWeights) == 16);
PLIMO_SOLVER_ASSERT(params_directions, offsetof(HumanParams, limbDirections) == 48);
PLIMO_SOLVER_ASSERT(params_confidence_low, offsetof(HumanParams, confidenceLow) == 144);
PLIMO_SOLVER_ASSERT(params_confidence_high, offsetof(HumanParams, confidenceHigh) == 152);
PLIMO_SOLVER_ASSERT(params_arm_reach, offsetof(HumanParams, armReachWeight) == 160);
PLIMO_SOLVER_ASSERT(params_max_shoulder, offsetof(HumanParams, maxShoulder) == 168);

PLIMO_SOLVER_ASSERT(limit_size, sizeof(JointLimit) == 184);
PLIMO_SOLVER_ASSERT(limit_reserved, offsetof(JointLimit, reserved) == 4);
PLIMO_SOLVER_ASSERT(limit_reference, offsetof(JointLimit, referenceRotation) == 8);
PLIMO_SOLVER_ASSERT(limit_frame_b, offsetof(JointLimit, frameB) == 40);
PLIMO_SOLVER_ASSERT(limit_min, offsetof(JointLimit, minAngles) == 72);
PLIMO_SOLVER_ASSERT(limit_max, offsetof(JointLimit, maxAngles) == 96);
PLIMO_SOLVER_ASSERT(limit_cone, offsetof(JointLimit, coneAngle) == 120);
PLIMO_SOLVER_ASSERT(limit_stiffness, offsetof(JointLimit, stiffness) == 128);
PLIMO_SOLVER_ASSERT(limit_rest_angles, offsetof(JointLimit, restAngles) == 152);
PLIMO_SOLVER_ASSERT(limit_rest_weight, offsetof(JointLimit, restWeight) == 176);

PLIMO_SOLVER_ASSERT(contact_size, sizeof(IkContact) == 96);
PLIMO_SOLVER_ASSERT(contact_kind, offsetof(IkContact, kind) == 4);
PLIMO_SOLVER_ASSERT(contact_point, offsetof(IkContact, point) == 8);
PLIMO_SOLVER_ASSERT(contact_rotation, offsetof(IkContact, rotation) == 32);
PLIMO_SOLVER_ASSERT(contact_position_weight, offsetof(IkContact, positionWeight) == 64);
PLIMO_SOLVER_ASSERT(contact_orientation_weight, offsetof(IkContact, orientationWeight) == 72);
PLIMO_SOLVER_ASSERT(contact_position_tolerance, offsetof(IkContact, positionTolerance) == 80);
PLIMO_SOLVER_ASSERT(contact_angle_tolerance, offsetof(IkContact, angleTolerance) == 88);

PLIMO_SOLVER_ASSERT(model_size, sizeof(IkModel) == 6992);
PLIMO_SOLVER_ASSERT(model_joint_count, offsetof(IkModel, jointCount) == 8);
PLIMO_SOLVER_ASSERT(model_contact_count, offsetof(IkModel, contactCount) == 12);
PLIMO_SOLVER_ASSERT(model_max_iterations, offsetof(IkModel, maxIterations) == 16);
PLIMO_SOLVER_ASSERT(model_full_body, offsetof(IkModel, fullBodyMode) == 20);
PLIMO_SOLVER_ASSERT(model_parents, offsetof(IkModel, parents) == 24);
PLIMO_SOLVER_ASSERT(model_reserved, offsetof(IkModel, reserved) == 124);
PLIMO_SOLVER_ASSERT(model_offsets, offsetof(IkModel, offsets) == 128);
PLIMO_SOLVER_ASSERT(model_limits, offsetof(IkModel, limits) == 728);
PLIMO_SOLVER_ASSERT(model_rest, offsetof(IkModel, restRotations) == 5328);
PLIMO_SOLVER_ASSERT(model_root, offsetof(IkModel, rootPosition) == 6128);
PLIMO_SOLVER_ASSERT(model_contacts, offsetof(IkModel, contacts) == 6152);
PLIMO_SOLVER_ASSERT(model_stiffness, offsetof(IkModel, rootStiffness) == 6920);
PLIMO_SOLVER_ASSERT(model_max_root_offset, offsetof(IkModel, maxRootOffset) == 6944);
PLIMO_SOLVER_ASSERT(model_length_scale, offsetof(IkModel, lengthScale) == 6952);
PLIMO_SOLVER_ASSERT(model_rotation_step, offsetof(IkModel, maxRotationStep) == 6960);
PLIMO_SOLVER_ASSERT(model_translation_step, offsetof(IkModel, maxTranslationStep) == 6968);
PLIMO_SOLVER_ASSERT(model_damping, offsetof(IkModel, damping) == 6976);
PLIMO_SOLVER_ASSERT(model_hold_weight, offsetof(IkModel, holdWeight) == 6984);
PLIMO_SOLVER_ASSERT(model_block_size, sizeof(IkModelBlock) == 7008);
PLIMO_SOLVER_ASSERT(model_block_sequence, offsetof(IkModelBlock, sequence) == 8);
PLIMO_SOLVER_ASSERT(model_block_model, offsetof(IkModelBlock, model) == 16);

PLIMO_SOLVER_ASSERT(relation_size, sizeof(GoldilocksRelation) == 40);
PLIMO_SOLVER_ASSERT(relation_enabled, offsetof(GoldilocksRelation, enabled) == 4);
PLIMO_SOLVER_ASSERT(relation_reserved, offsetof(GoldilocksRelation, reserved) == 8);
PLIMO_SOLVER_ASSERT(relation_near, offsetof(GoldilocksRelation, nearCm) == 16);
PLIMO_SOLVER_ASSERT(relation_far, offsetof(GoldilocksRelation, farCm) == 24);
PLIMO_SOLVER_ASSERT(relation_hysteresis, offsetof(GoldilocksRelation, hysteresisCm) == 32);
PLIMO_SOLVER_ASSERT(goldilocks_size, sizeof(GoldilocksBlock) == 704);
PLIMO_SOLVER_ASSERT(goldilocks_enabled, offsetof(GoldilocksBlock, enabled) == 8);
PLIMO_SOLVER_ASSERT(goldilocks_count, offsetof(GoldilocksBlock, relationCount) == 12);
PLIMO_SOLVER_ASSERT(goldilocks_acquire, offsetof(GoldilocksBlock, acquireSeconds) == 16);
PLIMO_SOLVER_ASSERT(goldilocks_release, offsetof(GoldilocksBlock, releaseSeconds) == 24);
PLIMO_SOLVER_ASSERT(goldilocks_max_gap, offsetof(GoldilocksBlock, maxGapSeconds) == 32);
PLIMO_SOLVER_ASSERT(goldilocks_sample_gap, offsetof(GoldilocksBlock, maxSampleGapSeconds) == 40);
PLIMO_SOLVER_ASSERT(goldilocks_relations, offsetof(GoldilocksBlock, relations) == 48);
PLIMO_SOLVER_ASSERT(goldilocks_rate, offsetof(GoldilocksBlock, maxRatePerSecond) == 688);
PLIMO_SOLVER_ASSERT(goldilocks_deadband, offsetof(GoldilocksBlock, reversalDeadband) == 696);

PLIMO_SOLVER_ASSERT(arm_state_size, sizeof(GoldilocksArmState) == 112);
PLIMO_SOLVER_ASSERT(arm_state_relation, offsetof(GoldilocksArmState, relationId) == 8);
PLIMO_SOLVER_ASSERT(arm_state_applied, offsetof(GoldilocksArmState, applied) == 12);
PLIMO_SOLVER_ASSERT(arm_state_channels, offsetof(GoldilocksArmState, channelValues) == 16);
PLIMO_SOLVER_ASSERT(arm_state_used, offsetof(GoldilocksArmState, usedValues) == 40);
PLIMO_SOLVER_ASSERT(arm_state_weight, offsetof(GoldilocksArmState, weight) == 64);
PLIMO_SOLVER_ASSERT(arm_state_target, offsetof(GoldilocksArmState, target) == 72);
PLIMO_SOLVER_ASSERT(arm_state_distance, offsetof(GoldilocksArmState, distanceCm) == 80);
PLIMO_SOLVER_ASSERT(arm_state_step, offsetof(GoldilocksArmState, timeStep) == 88);
PLIMO_SOLVER_ASSERT(arm_state_deadband, offsetof(GoldilocksArmState, deadbandHeld) == 96);
PLIMO_SOLVER_ASSERT(arm_state_rate, offsetof(GoldilocksArmState, rateLimited) == 100);
PLIMO_SOLVER_ASSERT(arm_state_reserved, offsetof(GoldilocksArmState, reserved) == 104);
PLIMO_SOLVER_ASSERT(relation_entry_size, sizeof(GoldilocksRelationEntry) == 32);
PLIMO_SOLVER_ASSERT(relation_entry_distance, offsetof(GoldilocksRelationEntry, distanceCm) == 16);
PLIMO_SOLVER_ASSERT(relation_entry_contribution, offsetof(GoldilocksRelationEntry, contribution) == 24);
PLIMO_SOLVER_ASSERT(relation_state_size, sizeof(GoldilocksRelationState) == 768);
PLIMO_SOLVER_ASSERT(relation_state_active, offsetof(GoldilocksRelationState, active) == 4);
PLIMO_SOLVER_ASSERT(relation_state_timestamp, offsetof(GoldilocksRelationState, hasTimestamp) == 8);
PLIMO_SOLVER_ASSERT(relation_state_count, offsetof(GoldilocksRelationState, relationCount) == 12);
PLIMO_SOLVER_ASSERT(relation_state_sequence, offsetof(GoldilocksRelationState, sequence) == 16);
PLIMO_SOLVER_ASSERT(relation_state_frame_id, offsetof(GoldilocksRelationState, frameId) == 24);
PLIMO_SOLVER_ASSERT(relation_state_arms, offsetof(GoldilocksRelationState, arms) == 32);
PLIMO_SOLVER_ASSERT(relation_state_relations, offsetof(GoldilocksRelationState, relations) == 256);

PLIMO_SOLVER_ASSERT(joint_pose_size, sizeof(SolverJointPose) == 168);
PLIMO_SOLVER_ASSERT(joint_pose_local, offsetof(SolverJointPose, localRotation) == 24);
PLIMO_SOLVER_ASSERT(joint_pose_world, offsetof(SolverJointPose, worldRotation) == 96);
PLIMO_SOLVER_ASSERT(limb_target_size, sizeof(SolverLimbTarget) == 96);
PLIMO_SOLVER_ASSERT(joint_record_size, sizeof(SolverJointRecord) == 88);
PLIMO_SOLVER_ASSERT(joint_record_local, offsetof(SolverJointRecord, localRotation) == 24);
PLIMO_SOLVER_ASSERT(joint_record_world, offsetof(SolverJointRecord, worldRotation) == 56);
PLIMO_SOLVER_ASSERT(output_size, sizeof(SolverOutput) == 15264);
PLIMO_SOLVER_ASSERT(output_joint_count, offsetof(SolverOutput, jointCount) == 4);
PLIMO_SOLVER_ASSERT(output_slot_count, offsetof(SolverOutput, slotCount) == 8);
PLIMO_SOLVER_ASSERT(output_reserved, offsetof(SolverOutput, reserved) == 12);
PLIMO_SOLVER_ASSERT(output_sequence, offsetof(SolverOutput, sequence) == 16);
PLIMO_SOLVER_ASSERT(output_frame_id, offsetof(SolverOutput, frameId) == 24);
PLIMO_SOLVER_ASSERT(output_solved, offsetof(SolverOutput, solvedJoints) == 32);
PLIMO_SOLVER_ASSERT(output_source_pose, offsetof(SolverOutput, sourcePoseRecords) == 4232);
PLIMO_SOLVER_ASSERT(output_limb_ends, offsetof(SolverOutput, limbEndTargets) == 8432);
PLIMO_SOLVER_ASSERT(output_carried, offsetof(SolverOutput, carriedValues) == 8816);
PLIMO_SOLVER_ASSERT(output_positions, offsetof(SolverOutput, jointPositions) == 8864);
PLIMO_SOLVER_ASSERT(output_world, offsetof(SolverOutput, jointWorldFrames) == 9464);
PLIMO_SOLVER_ASSERT(output_local, offsetof(SolverOutput, jointLocalFrames) == 11264);
PLIMO_SOLVER_ASSERT(output_records, offsetof(SolverOutput, jointRecords) == 13064);

PLIMO_SOLVER_ASSERT(pose_block_size, sizeof(PoseBlock) == 1416);
PLIMO_SOLVER_ASSERT(pose_block_count, offsetof(PoseBlock, jointCount) == 8);
PLIMO_SOLVER_ASSERT(pose_block_reserved, offsetof(PoseBlock, reserved) == 12);
PLIMO_SOLVER_ASSERT(pose_block_positions, offsetof(PoseBlock, positions) == 16);
PLIMO_SOLVER_ASSERT(pose_block_rotations, offsetof(PoseBlock, rotations) == 616);
PLIMO_SOLVER_ASSERT(timing_size, sizeof(SchedulerTiming) == 32);
PLIMO_SOLVER_ASSERT(timing_over_budget, offsetof(SchedulerTiming, overBudget) == 24);
PLIMO_SOLVER_ASSERT(timing_reserved, offsetof(SchedulerTiming, reserved) == 28);
PLIMO_SOLVER_ASSERT(chain_pass_size, sizeof(ChainPassBlock) == 136);
PLIMO_SOLVER_ASSERT(chain_pass_enabled, offsetof(ChainPassBlock, enabled) == 8);
PLIMO_SOLVER_ASSERT(chain_pass_strict, offsetof(ChainPassBlock, strictLimits) == 12);
PLIMO_SOLVER_ASSERT(chain_pass_pull, offsetof(ChainPassBlock, pull) == 16);
PLIMO_SOLVER_ASSERT(chain_pass_flags, offsetof(ChainPassBlock, flags) == 20);
PLIMO_SOLVER_ASSERT(chain_pass_values, offsetof(ChainPassBlock, values) == 24);
PLIMO_SOLVER_ASSERT(reference_state_size, sizeof(ReferenceStateBlock) == 24);
PLIMO_SOLVER_ASSERT(reference_state_sequence, offsetof(ReferenceStateBlock, sequence) == 8);
PLIMO_SOLVER_ASSERT(reference_state_enabled, offsetof(ReferenceStateBlock, enabled) == 16);
PLIMO_SOLVER_ASSERT(reference_state_reserved, offsetof(ReferenceStateBlock, reserved) == 20);
PLIMO_SOLVER_ASSERT(mesh_contact_rule_size, sizeof(MeshContactRule) == 72);
PLIMO_SOLVER_ASSERT(mesh_contact_rule_joint, offsetof(MeshContactRule, joint) == 16);
PLIMO_SOLVER_ASSERT(mesh_contact_rule_direction, offsetof(MeshContactRule, direction) == 24);
PLIMO_SOLVER_ASSERT(mesh_contact_rule_weight, offsetof(MeshContactRule, weight) == 64);
PLIMO_SOLVER_ASSERT(mesh_contact_settings_size, sizeof(MeshContactSettings) == 616);
PLIMO_SOLVER_ASSERT(mesh_contact_settings_margin, offsetof(MeshContactSettings, margin) == 32);
PLIMO_SOLVER_ASSERT(mesh_contact_settings_rules, offsetof(MeshContactSettings, rules) == 40);
PLIMO_SOLVER_ASSERT(mesh_contact_block_size, sizeof(MeshContactBlock) == 640);
PLIMO_SOLVER_ASSERT(mesh_contact_block_revision, offsetof(MeshContactBlock, meshRevision) == 16);
PLIMO_SOLVER_ASSERT(mesh_contact_block_settings, offsetof(MeshContactBlock, settings) == 24);
PLIMO_SOLVER_ASSERT(mesh_contact_options_size, sizeof(MeshContactOptions) == 32);
PLIMO_SOLVER_ASSERT(mesh_contact_options_frame, offsetof(MeshContactOptions, frameId) == 16);
PLIMO_SOLVER_ASSERT(mesh_contact_options_age, offsetof(MeshContactOptions, maxPoseAge) == 24);
PLIMO_SOLVER_ASSERT(contact_thresholds_size, sizeof(ContactThresholds) == 80);
PLIMO_SOLVER_ASSERT(contact_thresholds_turn, offsetof(ContactThresholds, maxTurn) == 72);
PLIMO_SOLVER_ASSERT(contact_track_settings_size, sizeof(ContactTrackSettings) == 392);
PLIMO_SOLVER_ASSERT(contact_track_settings_merge, offsetof(ContactTrackSettings, mergeRadius) == 96);
PLIMO_SOLVER_ASSERT(contact_track_settings_modes, offsetof(ContactTrackSettings, modes) == 104);
PLIMO_SOLVER_ASSERT(contact_track_settings_checks, offsetof(ContactTrackSettings, directionChecks) == 136);
PLIMO_SOLVER_ASSERT(contact_track_settings_joints, offsetof(ContactTrackSettings, referenceJoints) == 168);
PLIMO_SOLVER_ASSERT(contact_track_settings_dirs, offsetof(ContactTrackSettings, referenceDirections) == 200);
PLIMO_SOLVER_ASSERT(contact_track_block_size, sizeof(ContactTrackBlock) == 424);
PLIMO_SOLVER_ASSERT(contact_track_block_revision, offsetof(ContactTrackBlock, meshRevision) == 24);
PLIMO_SOLVER_ASSERT(contact_track_block_settings, offsetof(ContactTrackBlock, settings) == 32);
PLIMO_SOLVER_ASSERT(contact_track_options_size, sizeof(ContactTrackOptions) == 32);
PLIMO_SOLVER_ASSERT(contact_track_options_normal, offsetof(ContactTrackOptions, normalTolerance) == 16);
PLIMO_SOLVER_ASSERT(mesh_vertex_size, sizeof(MeshVertex) == 144);
PLIMO_SOLVER_ASSERT(mesh_vertex_weights, offsetof(MeshVertex, weights) == 16);
PLIMO_SOLVER_ASSERT(mesh_vertex_local, offsetof(MeshVertex, local) == 48);
PLIMO_SOLVER_ASSERT(mesh_group_size, sizeof(MeshGroup) == 120);
PLIMO_SOLVER_ASSERT(mesh_group_bone, offsetof(MeshGroup, bone) == 16);
PLIMO_SOLVER_ASSERT(mesh_group_transform, offsetof(MeshGroup, transform) == 24);
PLIMO_SOLVER_ASSERT(mesh_desc_size, sizeof(MeshDesc) == 64);
PLIMO_SOLVER_ASSERT(mesh_desc_bones, offsetof(MeshDesc, bonePositions) == 32);
PLIMO_SOLVER_ASSERT(mesh_desc_groups, offsetof(MeshDesc, groups) == 56);
PLIMO_SOLVER_ASSERT(mesh_pose_result_size, sizeof(MeshPoseResult) == 56);
PLIMO_SOLVER_ASSERT(mesh_pose_result_max, offsetof(MeshPoseResult, maximum) == 32);
PLIMO_SOLVER_ASSERT(mesh_query_hit_size, sizeof(MeshQueryHit) == 96);
PLIMO_SOLVER_ASSERT(mesh_query_hit_distance, offsetof(MeshQueryHit, distance) == 16);
PLIMO_SOLVER_ASSERT(mesh_query_hit_weights, offsetof(MeshQueryHit, weights) == 48);
PLIMO_SOLVER_ASSERT(mesh_query_hit_normal, offsetof(MeshQueryHit, normal) == 72);

/* Version numbers; callable at any time. */
PLIMO_SOLVER_API uint32_t solver_abi_version(void);             /* 1 */
PLIMO_SOLVER_API uint32_t solver_actor_abi_version(void);       /* 1 */
PLIMO_SOLVER_API uint32_t solver_cm_controls_version(void);     /* 4 */
PLIMO_SOLVER_API uint32_t solver_limb_roll_guard_version(void); /* 1 */

/* Checks the configuration and creates an unprimed instance in *out. */
PLIMO_SOLVER_API uint32_t solver_create(const SolverConfig* config, NativeSolver** out);
/* Frees the instance and everything it owns; null is ignored. */
PLIMO_SOLVER_API void solver_destroy(NativeSolver* solver);

/* Switches the input gap filter (0 or 1) and clears its state; only while unprimed. */
PLIMO_SOLVER_API uint32_t solver_set_input_filter(NativeSolver* solver, uint32_t enabled);
/* Stores six carried values (finite, magnitude at most 1e8), clears every per-frame history
 * and makes the instance unprimed; the stored blocks and settings are kept. */
PLIMO_SOLVER_API uint32_t solver_reset_history(NativeSolver* solver, const double carried[6]);
/* Installs copies of the two contact meshes and the hands' vertex lists (1..128 entries each,
 * every entry below vertexCount). Both meshes need one bone per joint with root bone 0, and
 * mesh A exactly vertexCount vertices. Clears the mesh-contact state. */
PLIMO_SOLVER_API uint32_t solver_set_meshes(NativeSolver* solver, const SolverMesh* meshA, const SolverMesh* meshB,
                                            uint32_t vertexCount, const uint32_t* listA, uint32_t lengthA,
                                            const uint32_t* listB, uint32_t lengthB);
/* Stores a Goldilocks block and clears the relation state; only while unprimed. */
PLIMO_SOLVER_API uint32_t solver_set_goldilocks(NativeSolver* solver, const GoldilocksBlock* block);
/* Copies the published relation state out. */
PLIMO_SOLVER_API uint32_t solver_read_goldilocks_state(NativeSolver* solver, GoldilocksRelationState* out);
/* Left and right partner distances; a value that is not finite or negative is stored as NaN
 * (no partner). */
PLIMO_SOLVER_API uint32_t solver_set_partner_distances(NativeSolver* solver, const double distances[2]);
/* Knee-floor controls: 0 <= weight <= 1, 0 <= low < high <= 4, |offset| <= 100. */
PLIMO_SOLVER_API uint32_t solver_set_params(NativeSolver* solver, double weight, double low, double high,
                                            double offset);
/* Switches mesh contact (0 or 1); 1 needs both contact meshes. */
PLIMO_SOLVER_API uint32_t solver_enable_feature(NativeSolver* solver, uint32_t enabled);

/* The process entries check and store the frame, params and given blocks. While the instance
 * is unprimed (no body-23 input solved since creation or since solver_reset_history) an
 * accepted call only stores the blocks and returns 0 WITHOUT writing *out: callers build an
 * instance this way before its first frame. Once primed, an unchanged call returns the cached
 * output with the new frame id, and a changed one re-solves the last input; a failed re-solve
 * restores everything and writes nothing. */
PLIMO_SOLVER_API uint32_t solver_process_basic(NativeSolver* solver, const SolverFrame* frame,
                                               const HumanParams* params, SolverOutput* out);
PLIMO_SOLVER_API uint32_t solver_process_with_model(NativeSolver* solver, const SolverFrame* frame,
                                                    const HumanParams* params, const IkModelBlock* model,
                                                    SolverOutput* out);
PLIMO_SOLVER_API uint32_t solver_process(NativeSolver* solver, const SolverFrame* frame, const HumanParams* params,
                                         const IkModelBlock* model, const MeshContactBlock* meshContact,
                                         const MeshContactOptions* meshContactOptions,
                                         const ContactTrackBlock* contactTrack,
                                         const ContactTrackOptions* contactTrackOptions,
                                         const ReferenceStateBlock* referenceState, const ChainPassBlock* chainPass,
                                         const GoldilocksBlock* goldilocks, SolverOutput* out);

/* Mesh entries. A mesh has no lock: a pose must not overlap any other call on the same mesh,
 * while queries and position reads may run on one posed mesh from many threads at once. */
/* Checks the description and creates an unposed mesh in *out (2: out of memory). */
PLIMO_SOLVER_API uint32_t mesh_create(const MeshDesc* desc, SolverMesh** out);
/* Frees the mesh; null is ignored. */
PLIMO_SOLVER_API void mesh_free(SolverMesh* mesh);
/* Skins every vertex for boneCount (the mesh's) positions and unit quaternions (x, y, z, w);
 * 2 when a skinned coordinate is not finite or beyond 1e9, with the mesh left as it was. */
PLIMO_SOLVER_API uint32_t mesh_pose(SolverMesh* mesh, uint32_t boneCount, const double* positions,
                                    const double* rotations, MeshPoseResult* out);
/* For each of n (1..1,000,000) points the nearest surface point within maxDistance (0..1e9) on
 * the posed mesh, over one group or all (-1); equal distances go to the lower triangle. */
PLIMO_SOLVER_API uint32_t mesh_query(const SolverMesh* mesh, int32_t group, const double* points, uint32_t n,
                                     double maxDistance, MeshQueryHit* out);
/* Copies the posed vertices (x, y, z each) when capacity (in vertices) holds them all. */
PLIMO_SOLVER_API uint32_t mesh_read_positions(const SolverMesh* mesh, double* out, uint32_t capacity);

/* The process-wide pool of solver worker threads (named plimo-solver-N). It is created once and
 * lives until the process ends; no entry destroys it. */
typedef struct NativeScheduler NativeScheduler;

/* Starts workerCount (1..32) workers with a queue of capacity (1..64) jobs. */
PLIMO_SOLVER_API uint32_t scheduler_create(uint32_t workerCount, uint32_t capacity, NativeScheduler** out);
/* Solves one body-23 capture frame (69 positions in mm, 92 quaternions x, y, z, w, 23 valid
 * flags) of the instance on a worker and waits for it. frameType 0..3; timestamp in seconds,
 * 0..1e12; budgetMs finite and above 0 (a slower job is only marked in the timing). The instance
 * stays locked until the call returns: a second call for the same instance meanwhile gets 3, a
 * full queue 4. The timing is written whenever the job ran, the output only on status 0. */
PLIMO_SOLVER_API uint32_t scheduler_submit(NativeScheduler* scheduler, NativeSolver* solver, uint64_t sequence,
                                           const double* positions, const double* quaternions, const int32_t* valid,
                                           uint32_t frameType, double timestamp, double budgetMs, SolverOutput* out,
                                           SchedulerTiming* timing);

#ifdef __cplusplus
}
#endif

#endif /* PLIMO_SOLVER_H */
