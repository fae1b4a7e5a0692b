/* A C99 caller of the solver library: checks the block layouts against the interface tables and
 * calls every entry once. Exits 0 when everything matched; prints each mismatch otherwise. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "plimo_solver.h"

/* Shared by all checks in the program. expect adds to it and call_entries adds to it directly when
   no handle came back; main turns a count above zero into exit code 1. */
static int failures = 0;

static void expect(int ok, const char* what, unsigned long got, unsigned long want) {
  if (!ok) {
    printf("mismatch: %s: %lu, expected %lu\n", what, got, want);
    ++failures;
  }
}

/* The type and field are turned into text for the message, so a failing line names the member, for
   example SolverConfig.scale. offsetof yields a size_t, which is cast because expect prints with
   %lu. */
#define AT(type, field, want) \
  expect(offsetof(type, field) == (want), #type "." #field, (unsigned long)offsetof(type, field), (want))
#define SIZE(type, want) expect(sizeof(type) == (want), "sizeof " #type, (unsigned long)sizeof(type), (want))
/* The call is evaluated once into got_, since the entries have effects and a second evaluation
   would change the instance again. The do/while wrapper makes the macro one statement that takes a
   semicolon, also inside an unbraced if. */
#define STATUS(call, want)                                                     \
  do {                                                                         \
    uint32_t got_ = (call);                                                    \
    expect(got_ == (want), #call, (unsigned long)got_, (unsigned long)(want)); \
  } while (0)

/* In a 3x3 matrix stored as nine doubles the diagonal sits at indices 0, 4 and 8, which are the
   multiples of four. */
static void identity(double* m) {
  int i;
  for (i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

/* These blocks are filled once by build_blocks and then reused: call_entries raises the ids in
   frame, params and model between calls rather than building new blocks. */
static SolverConfig config;
static SolverFrame frame;
static HumanParams params;
static IkModelBlock model;
static GoldilocksBlock goldilocks;
static SolverOutput output;
static GoldilocksRelationState state;

/* Gives each input block values its entry accepts. Every block is cleared first, so reserved
   words, padding and unused array slots are zero, and only the fields that zero would make invalid
   or useless are written after that. */
static void build_blocks(void) {
  int j;
  memset(&config, 0, sizeof config);
  config.version = 1;
  config.size = sizeof config;
  config.layoutFlags = 0;
  /* With no layout flags set the joint count has to be 21; call_entries uses 22 with the same
     flags to get a refusal. */
  config.jointCount = 21;
  config.sourceHipHeight = 95.0;
  config.characterHipHeight = 90.0;
  config.scale = 1.0;
  /* Vectors are stored as x, y, z triples, so 3 * j + 1 is the y component. Slot 0 keeps a zero
     vector and the other 22 point 10 along y. */
  for (j = 0; j < 23; ++j) config.slotVectors[3 * j + 1] = j == 0 ? 0.0 : 10.0;
  /* Runs over the full array capacity, past the 21 joints in use, so the spare slots hold proper
     rotations too. Their offsets stay zero because of the j < 21 test. */
  for (j = 0; j < SOLVER_MAX_JOINTS; ++j) {
    if (j > 0 && j < 21) config.jointOffsets[3 * j + 1] = 10.0;
    /* Copied rather than set separately, because solver_create refuses a body joint whose model
       offset differs from its joint offset in even the last bit. */
    config.modelOffsets[3 * j + 1] = config.jointOffsets[3 * j + 1];
    identity(config.jointFrames[j].inBasis);
    identity(config.jointFrames[j].preRotation);
    identity(config.jointFrames[j].axisBasis);
    identity(config.jointModel[j].outBasis);
    identity(config.jointModel[j].rootWorldBasis);
    identity(config.jointModel[j].rootBindBasis);
    identity(config.jointModel[j].bindRotation);
    identity(config.jointModel[j].parentBindRotation);
    config.jointModel[j].bindOffset[1] = 10.0;
  }
  memset(&frame, 0, sizeof frame);
  frame.version = 1;
  frame.size = sizeof frame;
  frame.frameId = 1;
  memset(&params, 0, sizeof params);
  params.version = 3;
  params.size = sizeof params;
  params.paramsId = 1;
  /* A limb direction of zero length is refused, so each of the four limbs gets a unit vector along
     z. */
  for (j = 0; j < 4; ++j) params.limbDirections[j][2] = 1.0;
  /* The low threshold has to stay strictly below the high one. */
  params.confidenceLow = 0.02;
  params.confidenceHigh = 0.15;
  memset(&model, 0, sizeof model);
  model.version = 1;
  model.size = sizeof model;
  model.sequence = 1;
  model.model.version = 1;
  model.model.size = sizeof model.model;
  model.model.jointCount = 21;
  model.model.maxIterations = 8;
  /* Four numbers with the last one 1 make the identity quaternion. The cleared value of all zeros
     has no length and would be refused for a joint in use. */
  for (j = 0; j < SOLVER_MAX_JOINTS; ++j) model.model.limits[j].frameB[3] = 1.0;
  model.model.lengthScale = 1.0;
  model.model.maxRotationStep = 0.5;
  /* May not be larger than lengthScale, which is 1.0 here. */
  model.model.maxTranslationStep = 0.5;
  model.model.damping = 0.01;
  memset(&goldilocks, 0, sizeof goldilocks);
  goldilocks.version = 4;
  goldilocks.size = sizeof goldilocks;
  goldilocks.enabled = 1;
  goldilocks.relationCount = 1;
  goldilocks.acquireSeconds = 0.12;
  goldilocks.releaseSeconds = 0.06;
  /* May not be smaller than maxSampleGapSeconds below it. */
  goldilocks.maxGapSeconds = 0.25;
  goldilocks.maxSampleGapSeconds = 0.1;
  goldilocks.relations[0].id = 1;
  goldilocks.relations[0].enabled = 1;
  /* The near distance has to be strictly less than the far distance. */
  goldilocks.relations[0].nearCm = 15.0;
  goldilocks.relations[0].farCm = 40.0;
  goldilocks.relations[0].hysteresisCm = 3.0;
}

/* Compares the header, as a C compiler lays it out, with fixed byte numbers. The numbers are
   written out on purpose rather than derived from sizeof, since a derived value would move along
   with an accidental layout change. A changed field in the header therefore needs its offset, the
   offsets after it and the sizes of enclosing blocks updated here. */
static void check_layouts(void) {
  SIZE(SolverConfig, 17392);
  AT(SolverConfig, layoutFlags, 8);
  AT(SolverConfig, jointCount, 12);
  AT(SolverConfig, sourceHipHeight, 16);
  AT(SolverConfig, characterHipHeight, 24);
  AT(SolverConfig, scale, 32);
  AT(SolverConfig, slotVectors, 40);
  AT(SolverConfig, jointOffsets, 640);
  AT(SolverConfig, calibrationValues, 1240);
  AT(SolverConfig, toeEndCalibration, 1696);
  AT(SolverConfig, jointFrames, 1792);
  AT(SolverConfig, modelOffsets, 7192);
  /* The last array starts at 7792 and holds 25 records of 384 bytes, 9600 in all, which ends
     exactly at the block size of 17392. The same sum works for the other blocks and is a quick way
     to find a wrong number. */
  AT(SolverConfig, jointModel, 7792);
  SIZE(JointBasisRecord, 216);
  AT(JointBasisRecord, preRotation, 72);
  AT(JointBasisRecord, axisBasis, 144);
  SIZE(JointBindRecord, 384);
  AT(JointBindRecord, rootWorldBasis, 72);
  AT(JointBindRecord, rootBindBasis, 144);
  AT(JointBindRecord, bindRotation, 216);
  AT(JointBindRecord, parentBindRotation, 288);
  AT(JointBindRecord, bindOffset, 360);

  SIZE(SolverFrame, 3232);
  AT(SolverFrame, frameFlags, 8);
  AT(SolverFrame, rotationsPresent, 12);
  AT(SolverFrame, frameId, 16);
  AT(SolverFrame, stableHipThreshold, 24);
  AT(SolverFrame, hipLevelCm, 32);
  AT(SolverFrame, channelValues, 40);
  AT(SolverFrame, targetPositions, 832);
  /* 25 matrices of nine doubles take 1800 bytes, and 1432 + 1800 gives the size of 3232. */
  AT(SolverFrame, targetRotations, 1432);

  SIZE(HumanParams, 176);
  AT(HumanParams, paramsId, 8);
  AT(HumanParams, limbWeights, 16);
  AT(HumanParams, limbDirections, 48);
  AT(HumanParams, confidenceLow, 144);
  AT(HumanParams, confidenceHigh, 152);
  AT(HumanParams, armReachWeight, 160);
  AT(HumanParams, maxShoulder, 168);

  SIZE(IkModelBlock, 7008);
  AT(IkModelBlock, sequence, 8);
  /* The nested model follows a 16-byte header, so this block is 16 + 6992 = 7008 bytes and an
     offset inside IkModel is 16 higher when counted from the block. */
  AT(IkModelBlock, model, 16);
  SIZE(IkModel, 6992);
  AT(IkModel, jointCount, 8);
  AT(IkModel, contactCount, 12);
  AT(IkModel, maxIterations, 16);
  AT(IkModel, fullBodyMode, 20);
  AT(IkModel, parents, 24);
  /* The 25 four-byte parents end at 24 + 100 = 124. This word fills the gap up to 128, so the
     doubles that follow are aligned to eight bytes without hidden padding. */
  AT(IkModel, reserved, 124);
  AT(IkModel, offsets, 128);
  AT(IkModel, limits, 728);
  AT(IkModel, restRotations, 5328);
  AT(IkModel, rootPosition, 6128);
  /* Eight contacts of 96 bytes take 768 bytes, which leads to rootStiffness at 6920. */
  AT(IkModel, contacts, 6152);
  AT(IkModel, rootStiffness, 6920);
  AT(IkModel, maxRootOffset, 6944);
  AT(IkModel, lengthScale, 6952);
  AT(IkModel, maxRotationStep, 6960);
  AT(IkModel, maxTranslationStep, 6968);
  AT(IkModel, damping, 6976);
  AT(IkModel, holdWeight, 6984);
  SIZE(JointLimit, 184);
  AT(JointLimit, kind, 0);
  AT(JointLimit, reserved, 4);
  AT(JointLimit, referenceRotation, 8);
  AT(JointLimit, frameB, 40);
  AT(JointLimit, minAngles, 72);
  AT(JointLimit, maxAngles, 96);
  AT(JointLimit, coneAngle, 120);
  AT(JointLimit, stiffness, 128);
  AT(JointLimit, restAngles, 152);
  AT(JointLimit, restWeight, 176);
  SIZE(IkContact, 96);
  AT(IkContact, joint, 0);
  AT(IkContact, kind, 4);
  AT(IkContact, point, 8);
  AT(IkContact, rotation, 32);
  AT(IkContact, positionWeight, 64);
  AT(IkContact, orientationWeight, 72);
  AT(IkContact, positionTolerance, 80);
  AT(IkContact, angleTolerance, 88);

  SIZE(GoldilocksBlock, 704);
  AT(GoldilocksBlock, enabled, 8);
  AT(GoldilocksBlock, relationCount, 12);
  AT(GoldilocksBlock, acquireSeconds, 16);
  AT(GoldilocksBlock, releaseSeconds, 24);
  AT(GoldilocksBlock, maxGapSeconds, 32);
  AT(GoldilocksBlock, maxSampleGapSeconds, 40);
  /* Sixteen relations of 40 bytes take 640 bytes, so the two settings after them start at 688. */
  AT(GoldilocksBlock, relations, 48);
  AT(GoldilocksBlock, maxRatePerSecond, 688);
  AT(GoldilocksBlock, reversalDeadband, 696);
  SIZE(GoldilocksRelation, 40);
  AT(GoldilocksRelation, enabled, 4);
  AT(GoldilocksRelation, reserved, 8);
  AT(GoldilocksRelation, nearCm, 16);
  AT(GoldilocksRelation, farCm, 24);
  AT(GoldilocksRelation, hysteresisCm, 32);

  SIZE(GoldilocksRelationState, 768);
  AT(GoldilocksRelationState, active, 4);
  AT(GoldilocksRelationState, hasTimestamp, 8);
  AT(GoldilocksRelationState, relationCount, 12);
  AT(GoldilocksRelationState, sequence, 16);
  AT(GoldilocksRelationState, frameId, 24);
  AT(GoldilocksRelationState, arms, 32);
  AT(GoldilocksRelationState, relations, 256);
  /* The two weights the runtime reads: byte 96 (left) and 208 (right) of the state. */
  expect(offsetof(GoldilocksRelationState, arms) + offsetof(GoldilocksArmState, weight) == 96, "left weight",
         (unsigned long)(offsetof(GoldilocksRelationState, arms) + offsetof(GoldilocksArmState, weight)), 96);
  /* The right arm is the second entry of the array: 32 for the array, 112 for the left arm's entry
     and 64 for the weight add up to 208. */
  expect(offsetof(GoldilocksRelationState, arms) + sizeof(GoldilocksArmState) + offsetof(GoldilocksArmState, weight) ==
             208,
         "right weight",
         (unsigned long)(offsetof(GoldilocksRelationState, arms) + sizeof(GoldilocksArmState) +
                         offsetof(GoldilocksArmState, weight)),
         208);
  SIZE(GoldilocksArmState, 112);
  AT(GoldilocksArmState, state, 4);
  AT(GoldilocksArmState, relationId, 8);
  AT(GoldilocksArmState, applied, 12);
  AT(GoldilocksArmState, channelValues, 16);
  AT(GoldilocksArmState, usedValues, 40);
  AT(GoldilocksArmState, weight, 64);
  AT(GoldilocksArmState, target, 72);
  AT(GoldilocksArmState, distanceCm, 80);
  AT(GoldilocksArmState, timeStep, 88);
  AT(GoldilocksArmState, deadbandHeld, 96);
  AT(GoldilocksArmState, rateLimited, 100);
  SIZE(GoldilocksRelationEntry, 32);
  AT(GoldilocksRelationEntry, sampleValid, 8);
  AT(GoldilocksRelationEntry, active, 12);
  AT(GoldilocksRelationEntry, distanceCm, 16);
  AT(GoldilocksRelationEntry, contribution, 24);

  SIZE(SolverOutput, 15264);
  AT(SolverOutput, jointCount, 4);
  AT(SolverOutput, slotCount, 8);
  AT(SolverOutput, reserved, 12);
  AT(SolverOutput, sequence, 16);
  AT(SolverOutput, frameId, 24);
  AT(SolverOutput, solvedJoints, 32);
  AT(SolverOutput, sourcePoseRecords, 4232);
  AT(SolverOutput, limbEndTargets, 8432);
  AT(SolverOutput, carriedValues, 8816);
  AT(SolverOutput, jointPositions, 8864);
  AT(SolverOutput, jointWorldFrames, 9464);
  AT(SolverOutput, jointLocalFrames, 11264);
  /* 25 records of 88 bytes take 2200 bytes, and 13064 + 2200 is the full 15264. */
  AT(SolverOutput, jointRecords, 13064);
  SIZE(SolverJointPose, 168);
  AT(SolverJointPose, localRotation, 24);
  AT(SolverJointPose, worldRotation, 96);
  SIZE(SolverLimbTarget, 96);
  AT(SolverLimbTarget, rotation, 24);
  SIZE(SolverJointRecord, 88);
  AT(SolverJointRecord, localRotation, 24);
  AT(SolverJointRecord, worldRotation, 56);

  SIZE(PoseBlock, 1416);
  AT(PoseBlock, jointCount, 8);
  AT(PoseBlock, reserved, 12);
  AT(PoseBlock, positions, 16);
  AT(PoseBlock, rotations, 616);
  SIZE(SchedulerTiming, 32);
  AT(SchedulerTiming, solveMs, 8);
  AT(SchedulerTiming, totalMs, 16);
  AT(SchedulerTiming, overBudget, 24);
  AT(SchedulerTiming, reserved, 28);
  SIZE(ChainPassBlock, 136);
  AT(ChainPassBlock, enabled, 8);
  AT(ChainPassBlock, strictLimits, 12);
  AT(ChainPassBlock, pull, 16);
  AT(ChainPassBlock, flags, 20);
  AT(ChainPassBlock, values, 24);
  SIZE(ReferenceStateBlock, 24);
  AT(ReferenceStateBlock, sequence, 8);
  AT(ReferenceStateBlock, enabled, 16);
  AT(ReferenceStateBlock, reserved, 20);
  SIZE(MeshContactRule, 72);
  AT(MeshContactRule, joint, 16);
  AT(MeshContactRule, direction, 24);
  AT(MeshContactRule, offset, 48);
  AT(MeshContactRule, tolerance, 56);
  AT(MeshContactRule, weight, 64);
  SIZE(MeshContactSettings, 616);
  AT(MeshContactSettings, pairBudget, 20);
  AT(MeshContactSettings, margin, 32);
  /* Eight rules of 72 bytes after the 40-byte start give 616, which with the 24 bytes in front of
     the settings gives the 640 of MeshContactBlock. */
  AT(MeshContactSettings, rules, 40);
  SIZE(MeshContactBlock, 640);
  AT(MeshContactBlock, frameId, 8);
  AT(MeshContactBlock, meshRevision, 16);
  AT(MeshContactBlock, settings, 24);
  SIZE(MeshContactOptions, 32);
  AT(MeshContactOptions, sweepIterations, 12);
  AT(MeshContactOptions, frameId, 16);
  AT(MeshContactOptions, maxPoseAge, 24);
  SIZE(ContactThresholds, 80);
  AT(ContactThresholds, contactDistance, 8);
  AT(ContactThresholds, maxTurn, 72);
  SIZE(ContactTrackSettings, 392);
  AT(ContactTrackSettings, thresholds, 16);
  AT(ContactTrackSettings, mergeRadius, 96);
  AT(ContactTrackSettings, modes, 104);
  AT(ContactTrackSettings, directionChecks, 136);
  AT(ContactTrackSettings, referenceJoints, 168);
  AT(ContactTrackSettings, referenceDirections, 200);
  SIZE(ContactTrackBlock, 424);
  AT(ContactTrackBlock, meshContactFrameId, 16);
  AT(ContactTrackBlock, meshRevision, 24);
  AT(ContactTrackBlock, settings, 32);
  SIZE(ContactTrackOptions, 32);
  AT(ContactTrackOptions, maxPins, 12);
  AT(ContactTrackOptions, normalTolerance, 16);
  AT(ContactTrackOptions, tangentialTolerance, 24);
}

/* Runs one instance through the entries in a fixed order. The refused creates come first, while
   the handle is still NULL and a stray write would show. The processing calls then store frames on
   an instance that is never primed, so they report success and leave the output alone, and the
   worker pool borrows the same instance before it is destroyed. */
static void call_entries(void) {
  NativeSolver* solver = NULL;
  SolverConfig bad;
  const double zeros[6] = {0, 0, 0, 0, 0, 0};
  const double distances[2] = {-1.0, 12.5};
  const uint32_t list[1] = {0};
  unsigned char before[sizeof(SolverOutput)];

  STATUS(solver_abi_version(), 1);
  STATUS(solver_actor_abi_version(), 1);
  STATUS(solver_cm_controls_version(), 4);
  STATUS(solver_limb_roll_guard_version(), 1);

  bad = config;
  /* One more than the 21 that goes with the unchanged layout flags; nothing else in the copy is
     wrong, so the count alone causes the refusal. */
  bad.jointCount = 22;
  STATUS(solver_create(&bad, &solver), SOLVER_INVALID);
  expect(solver == NULL, "refused create wrote its handle", 1, 0);
  STATUS(solver_create(NULL, &solver), SOLVER_INVALID);
  STATUS(solver_create(&config, &solver), SOLVER_OK);
  /* The calls below need an instance. The failure is counted here as well, because a create that
     reports success without giving a handle would pass the status check above. */
  if (solver == NULL) {
    ++failures;
    return;
  }
  STATUS(solver_set_meshes(solver, NULL, NULL, 1, list, 1, list, 1), SOLVER_INVALID);
  STATUS(solver_enable_feature(solver, 1), SOLVER_INVALID);
  STATUS(solver_enable_feature(solver, 0), SOLVER_OK);
  /* Accepted with three of the values at the ends of their ranges. The next call is refused
     because its low and high values are equal, and low must be below high. */
  STATUS(solver_set_params(solver, 1.0, 0.0, 4.0, -100.0), SOLVER_OK);
  STATUS(solver_set_params(solver, 0.5, 0.35, 0.35, 0.0), SOLVER_INVALID);
  STATUS(solver_set_partner_distances(solver, distances), SOLVER_OK);
  /* Read before any relation block has been set; the state carries its version number even then. */
  STATUS(solver_read_goldilocks_state(solver, &state), SOLVER_OK);
  expect(state.version == 4, "relation state version", state.version, 4);

  /* Fills the output with a pattern and keeps a copy, so that a write to nearly any byte,
     including padding, shows up in the comparisons below. The copy is used up to the last refused
     frame, so output must not be refilled in between. */
  memset(&output, 0xAB, sizeof output);
  memcpy(before, &output, sizeof output);
  STATUS(solver_process_basic(solver, &frame, &params, &output), SOLVER_OK);
  expect(memcmp(before, &output, sizeof output) == 0, "unprimed call wrote its output", 1, 0);
  STATUS(solver_reset_history(solver, zeros), SOLVER_OK);
  STATUS(solver_set_goldilocks(solver, &goldilocks), SOLVER_OK);
  STATUS(solver_set_input_filter(solver, 1), SOLVER_OK);
  /* The three ids move up together before each accepted call, so the frame, the params and the
     model count as new ones. */
  frame.frameId = 2;
  params.paramsId = 2;
  model.sequence = 2;
  STATUS(solver_process_with_model(solver, &frame, &params, &model, &output), SOLVER_OK);
  /* This entry insists on a model, while solver_process_basic takes none. The ids are those just
     used, so the null model is tested on blocks that were accepted a moment ago. */
  STATUS(solver_process_with_model(solver, &frame, &params, NULL, &output), SOLVER_INVALID);
  frame.frameId = 3;
  params.paramsId = 3;
  model.sequence = 3;
  STATUS(solver_process(solver, &frame, &params, &model, NULL, NULL, NULL, NULL, NULL, NULL, &goldilocks, &output),
         SOLVER_OK);
  /* Leaves out just the relation block. The six block pointers before it may be NULL, as the
     accepted call above shows, but this one may not. */
  STATUS(solver_process(solver, &frame, &params, &model, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &output),
         SOLVER_INVALID);
  expect(memcmp(before, &output, sizeof output) == 0, "unprimed calls wrote their output", 1, 0);
  {
    /* The worker pool lives until the process ends. A frame with nothing valid in it is refused
     * by the solve: the timing is written, the output is not. */
    NativeScheduler* scheduler = NULL;
    /* 23 body points with three position values and four quaternion values each. The valid flags
       are all zero, which leaves the solve nothing to use. */
    double positions[69] = {0}, quaternions[92] = {0};
    int32_t valid[23] = {0};
    SchedulerTiming timing;
    memset(&timing, 0, sizeof timing);
    STATUS(scheduler_create(0, 64, &scheduler), SOLVER_INVALID);
    STATUS(scheduler_create(2, 8, &scheduler), SOLVER_OK);
    STATUS(scheduler_submit(scheduler, solver, 1, positions, quaternions, valid, 0, 0.0, 0.0, &output, &timing),
           SOLVER_INVALID);
    /* Differs from the submit above just in the number before the output, 8.0 instead of 0.0. Both
       report the same status, so the timing check that follows is what shows that a frame got as
       far as being measured. */
    STATUS(scheduler_submit(scheduler, solver, 1, positions, quaternions, valid, 0, 0.0, 8.0, &output, &timing),
           SOLVER_INVALID);
    expect(timing.totalMs > 0, "refused frame has its timing", 0, 1);
    expect(memcmp(before, &output, sizeof output) == 0, "refused frame wrote its output", 1, 0);
  }
  /* The submits have returned by now, and the pool that lives on gets no further job for this
     instance. The NULL call after it checks that destroying nothing is accepted. */
  solver_destroy(solver);
  solver_destroy(NULL);
}

/* The mesh entries: a one-bone triangle, its layouts, a pose, a query and the positions. */
static void call_mesh_entries(void) {
  double bones[3] = {1.0, 2.0, 3.0};
  /* The pose moves the bone from z 3 to z 13 and leaves x and y alone. The rotation below is the
     identity, so the triangle shifts by 10 along z without turning. */
  double positions[3] = {1.0, 2.0, 13.0};
  double rotations[4] = {0.0, 0.0, 0.0, 1.0};
  double point[3] = {1.5, 2.5, 20.0};
  double read[9];
  uint32_t triangles[3] = {0, 1, 2};
  MeshVertex vertices[3];
  MeshGroup group;
  MeshDesc desc;
  MeshPoseResult pose;
  MeshQueryHit hit;
  SolverMesh* mesh = NULL;
  int v;
  SIZE(MeshVertex, 144);
  SIZE(MeshGroup, 120);
  SIZE(MeshDesc, 64);
  SIZE(MeshPoseResult, 56);
  SIZE(MeshQueryHit, 96);
  AT(MeshVertex, local, 48);
  AT(MeshGroup, transform, 24);
  AT(MeshDesc, groups, 56);
  AT(MeshQueryHit, normal, 72);
  memset(vertices, 0, sizeof vertices);
  /* Each vertex hangs with full weight on bone 0, the index left by the memset, at (0,0,0),
     (1,0,0) or (0,1,0) from the bone. Posed, the corners are (1,2,13), (2,2,13) and (1,3,13). */
  for (v = 0; v < 3; ++v) {
    vertices[v].weights[0] = 1.0;
    vertices[v].local[0][0] = v == 1 ? 1.0 : 0.0;
    vertices[v].local[0][1] = v == 2 ? 1.0 : 0.0;
  }
  memset(&group, 0, sizeof group);
  group.vertexCount = 3;
  group.triangleCount = 1;
  group.bone = -2;
  memset(&desc, 0, sizeof desc);
  desc.version = 1;
  desc.size = 64;
  desc.boneCount = 1;
  desc.vertexCount = 3;
  desc.triangleCount = 1;
  desc.groupCount = 1;
  /* The description holds pointers to these local arrays; they stay alive until after mesh_free at
     the end of the function. */
  desc.bonePositions = bones;
  desc.vertices = vertices;
  desc.triangles = triangles;
  desc.groups = &group;
  STATUS(mesh_create(&desc, &mesh), SOLVER_OK);
  /* Until a pose has been set there are no positions to read or query, so this call and the next
     are refused although their arguments are the ones accepted later. */
  STATUS(mesh_read_positions(mesh, read, 3), SOLVER_INVALID);
  STATUS(mesh_query(mesh, -1, point, 1, 100.0, &hit), SOLVER_INVALID);
  STATUS(mesh_pose(mesh, 1, positions, rotations, &pose), SOLVER_OK);
  expect(pose.poseNumber == 1, "first pose number", (unsigned long)pose.poseNumber, 1);
  STATUS(mesh_read_positions(mesh, read, 3), SOLVER_OK);
  /* Index 8 is the z of the third vertex, which takes the bone's posed height. The comparison is
     exact because the sum involves small whole numbers. */
  expect(read[8] == 13.0, "posed z", 0, 1);
  STATUS(mesh_query(mesh, -1, point, 1, 100.0, &hit), SOLVER_OK);
  /* The point lies above the middle of the triangle's slanted edge, at (1.5, 2.5), so the closest
     point is straight below it and the distance is 20 - 13 = 7. */
  expect(hit.found == 1 && hit.triangle == 0 && hit.distance == 7.0, "query hit", hit.found, 1);
  mesh_free(mesh);
  mesh_free(NULL);
}

int main(void) {
  /* Has to run before call_entries, which passes these blocks to the library. The layout check
     works on types alone and does not depend on it. */
  build_blocks();
  check_layouts();
  call_entries();
  call_mesh_entries();
  if (failures != 0) {
    printf("%d mismatches\n", failures);
    return 1;
  }
  printf("c check ok\n");
  return 0;
}
