#!/usr/bin/python3
"""Receives the VMC stream of a self-retargeted actor on a loopback port and checks it with numpy
against the performer that rigwise-performer played (its truth file).

    rigwise_vmc_check.py PORT TRUTH.json MOTION CALIBRATE_SECONDS BONES

Prints "ready" once listening, "standing" once the standing start's bundles are in (the test then
lets the performer move) and "ok ..." when every check holds; exits 1 with the failure.
Checks: every frame's bones are finite with unit rotations, the 22 body bones (the body without
eyes, jaw and fingers; 21 for a character without an upper chest); while the performer stands, the
pose holds still; the limbs' directions, found by forward kinematics over the stream's own local
rotations and offsets, turn with the performer's (arms raised, legs walking): the largest turn from
standing is the performer's to within the tolerance. Counts bundles, never the clock, so a slow
stream is read to the end as a fast one is. A frame next to a datagram that the socket dropped (the
kernel counts them: a reader starved on a loaded machine) is set aside and counted, not checked;
every other frame must be whole.
"""
import json
import socket
import struct
import sys
import time

import numpy as np

BODY = ["Hips", "Spine", "Chest", "UpperChest", "Neck", "Head", "LeftShoulder", "RightShoulder", "LeftUpperArm",
        "RightUpperArm", "LeftLowerArm", "RightLowerArm", "LeftHand", "RightHand", "LeftUpperLeg", "RightUpperLeg",
        "LeftLowerLeg", "RightLowerLeg", "LeftFoot", "RightFoot", "LeftToes", "RightToes"]
PARENT = {"Hips": None, "Spine": "Hips", "Chest": "Spine", "UpperChest": "Chest", "Neck": "UpperChest",
          "Head": "Neck", "LeftShoulder": "UpperChest", "RightShoulder": "UpperChest",
          "LeftUpperArm": "LeftShoulder", "RightUpperArm": "RightShoulder", "LeftLowerArm": "LeftUpperArm",
          "RightLowerArm": "RightUpperArm", "LeftHand": "LeftLowerArm", "RightHand": "RightLowerArm",
          "LeftUpperLeg": "Hips", "RightUpperLeg": "Hips", "LeftLowerLeg": "LeftUpperLeg",
          "RightLowerLeg": "RightUpperLeg", "LeftFoot": "LeftLowerLeg", "RightFoot": "RightLowerLeg",
          "LeftToes": "LeftFoot", "RightToes": "RightFoot"}
# Performer slots of the same limbs: (upper joint, lower joint) of body-23.
LIMBS = {"arm.L": (("LeftUpperArm", "LeftLowerArm"), (8, 9)), "arm.R": (("RightUpperArm", "RightLowerArm"), (12, 13)),
         "leg.L": (("LeftUpperLeg", "LeftLowerLeg"), (15, 16)), "leg.R": (("RightUpperLeg", "RightLowerLeg"), (19, 20))}
TOLERANCE_DEG = 6.0
STANDING = 30  # bundles of the standing start
STILL = 30  # bundles in a row that end a moving take
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)  # each datagram carries the socket's drop count


def fail(msg):
    print("fail: " + msg, flush=True)
    sys.exit(1)


def osc_string(b, i):
    end = b.index(b"\0", i)
    s = b[i:end].decode("utf-8", "replace")
    return s, (end + 4) & ~3


def osc_messages(b):
    if b.startswith(b"#bundle\0"):
        i = 16
        while i + 4 <= len(b):
            (n,) = struct.unpack(">i", b[i:i + 4])
            yield from osc_messages(b[i + 4:i + 4 + n])
            i += 4 + n
        return
    addr, i = osc_string(b, 0)
    tags, i = osc_string(b, i)
    args = []
    for t in tags[1:]:
        if t == "s":
            s, i = osc_string(b, i)
            args.append(s)
        elif t == "f":
            args.append(struct.unpack(">f", b[i:i + 4])[0])
            i += 4
        elif t == "i":
            args.append(struct.unpack(">i", b[i:i + 4])[0])
            i += 4
    yield addr, args


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


def qrot(q, v):
    u, w = q[:3], q[3]
    t = 2 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


def world_positions(frame):
    pos, rot = {}, {}
    for name in BODY:
        p, q = frame[name]
        parent = PARENT[name]
        if parent is None:
            pos[name], rot[name] = np.array(p), np.array(q)
        else:
            rot[name] = qmul(rot[parent], q)
            pos[name] = pos[parent] + qrot(rot[parent], np.array(p))
    return pos


def angle(a, b):
    a = a / np.linalg.norm(a)
    b = b / np.linalg.norm(b)
    return np.degrees(np.arccos(np.clip(np.dot(a, b), -1, 1)))


def main():
    port, truth_path, motion, calibrate = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
    expected = sorted(BODY if int(sys.argv[5]) == 22 else [b for b in BODY if b != "UpperChest"])
    if "UpperChest" not in expected:
        PARENT.update({"Neck": "Chest", "LeftShoulder": "Chest", "RightShoulder": "Chest"})
        BODY.remove("UpperChest")
    truth = json.load(open(truth_path))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)  # as much as the system allows
    sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(1.0)
    print("ready", flush=True)
    # Bone messages come in several datagrams per frame; a bone seen again starts the next frame.
    # The engine sends the last pose on every tick, so the stream never ends by itself: a standing
    # performer is read for STANDING bundles, a moving one until its limbs have turned as far as
    # the performer's (the end of the take) and held still for STILL bundles (the script is over
    # and the stand-in repeats its last frame).
    pf = truth["frames"]
    human = next(iter(pf[0]["humans"]))

    def performer_dir(k, upper, lower):
        p = np.array(pf[k]["humans"][human]["positions_mm"])
        return p[lower] - p[upper]

    limbs = {"arms": ["arm.L", "arm.R"], "walking": ["leg.L", "leg.R"]}.get(motion, [])
    perf_turn = {limb: max(angle(performer_dir(0, *LIMBS[limb][1]), performer_dir(k, *LIMBS[limb][1]))
                           for k in range(len(pf))) for limb in limbs}

    def turned_to_the_end(bones):
        if set(bones) != set(expected) or set(frames[0]) != set(expected):
            return False
        w, stand = world_positions(bones), world_positions(frames[0])
        for limb in limbs:
            a, b = LIMBS[limb][0]
            if angle(stand[b] - stand[a], w[b] - w[a]) < perf_turn[limb] - TOLERANCE_DEG:
                return False
        return True

    frames, end, current = [], time.monotonic() + 600, {}
    still_count, last_pose, last_bundle, announced = 0, None, {}, False
    # Drops counted before the datagram read last, and before the current frame's first one.
    drops, drops_at_start, set_aside = 0, 0, 0
    while time.monotonic() < end and len(frames) < 100000:
        if motion == "standing" and len(frames) >= STANDING:
            break
        if limbs and still_count >= STILL and turned_to_the_end(last_bundle):
            break
        try:
            data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(4))
        except socket.timeout:
            continue
        before = drops
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL:
                (drops,) = struct.unpack("=I", value[:4])
        for addr, args in osc_messages(data):
            if addr != "/VMC/Ext/Bone/Pos" or len(args) != 8:
                continue
            if args[0] in current:
                if drops != drops_at_start:
                    # A datagram of this frame, or of the next one's start, may be the dropped one.
                    set_aside += 1
                else:
                    frames.append(current)
                    if not announced and len(frames) >= STANDING:
                        print("standing", flush=True)
                        announced = True
                    if set(current) == set(expected):
                        pose = np.array([current[b][1] for b in expected])
                        still = last_pose is not None and np.abs(pose - last_pose).max() < 1e-6
                        still_count = still_count + 1 if still else 0
                        last_pose, last_bundle = pose, current
                current = {}
            if not current:
                drops_at_start = before
            current[args[0]] = (args[1:4], args[4:8])
    if len(frames) < 20:
        fail("only %d bone bundles arrived" % len(frames))
    for bones in frames:
        got = sorted(bones)
        if got != expected:
            fail("bones %s, wanted %s" % (got, expected))
        for name, (p, q) in bones.items():
            v = np.array(p + q)
            if not np.all(np.isfinite(v)):
                fail("%s not finite: %s" % (name, v))
            if abs(np.linalg.norm(q) - 1) > 1e-3:
                fail("%s rotation length %f" % (name, np.linalg.norm(q)))

    # The first bundles come from the performer standing (its calibration): the pose holds still.
    still = frames[:STANDING]
    ref = world_positions(still[0])
    for f in still[1:]:
        w = world_positions(f)
        worst = max(np.linalg.norm(w[n] - ref[n]) for n in BODY if n != "Hips")
        if worst > 0.005:
            fail("the standing pose moved %.4f m" % worst)

    report = ["bundles=%d" % len(frames), "set_aside=%d" % set_aside]
    for limb in limbs:
        (a, b), _ = LIMBS[limb]
        stand = world_positions(frames[0])
        out_turn = max(angle(stand[b] - stand[a], world_positions(f)[b] - world_positions(f)[a]) for f in frames)
        report.append("%s=%.1f/%.1fdeg" % (limb, out_turn, perf_turn[limb]))
        if abs(out_turn - perf_turn[limb]) > TOLERANCE_DEG:
            fail("%s turned %.2f degrees, the performer's %.2f" % (limb, out_turn, perf_turn[limb]))
    print("ok " + " ".join(report), flush=True)


if __name__ == "__main__":
    main()
