#!/usr/bin/env python3
"""A loopback HTTP(S) peer for the program's tests.

It answers from a rules file that the test rewrites whenever it likes (read again for every
request), and with --auth it also plays an account service's auth interface (sign up, e-mailed
codes, sign in, refresh, sign out, password reset) with users kept in memory. Every request is
appended to the log as one JSON line; every e-mailed code to the mailbox.

A rule: {"method": "GET", "path": "/x?y=1", "status": 200, "headers": [["K", "v"]],
"body": "text" | "json": value | "repeat": ["a", count], "delay": seconds before answering,
"truncate": bytes promised beyond the body, "chunk_delay": seconds between 64 KiB pieces,
"close": true (hang up without an answer), "from": n (only from the peer's n-th request on,
counting from 1), "file": path of the body (a "Range: bytes=N-" request gets 206 from byte N
unless "no_range" is set), "cut_at": file offset after which the answer stops though its length
promised more}. "path" matches the whole request target; a rule without "method" takes any
method.

A rule with "decision": {"truth": {role: bone name}, "sure": [roles]} plays a decision-model
service in both body forms (list: "input" and a "questions" array; keyed: "state" and a
"questions" object) and answers in the same form: each choice question names a role (Hand_L is
Hand.L) and is answered from the ground truth (the true bone at 0.95 for the roles in "sure",
else 0.7, with the next choice as a decoy at 0.2; "none" at 0.9 when the truth has no bone),
each yes-or-no question with "noul" 0.95 when the quoted bone is the truth of some role, else 0.1.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
COUNT = [0]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class AuthState:
    def __init__(self, key, mailbox):
        self.key = key
        self.mailbox = mailbox
        self.users = {}  # email -> {"id", "password", "confirmed"}
        self.codes = {}  # (email, kind) -> code
        self.refresh = {}  # refresh token -> user id
        self.access = {}  # access token -> (user id, refresh token)
        self.counter = 0

    def mail(self, email, kind):
        self.counter += 1
        code = "%06d" % ((self.counter * 7919 + 123456) % 1000000)
        self.codes[(email, kind)] = code
        with open(self.mailbox, "a", encoding="utf-8") as f:
            f.write(json.dumps({"email": email, "type": kind, "code": code}) + "\n")

    def user_by_id(self, uid):
        for email, u in self.users.items():
            if u["id"] == uid:
                return email, u
        return None, None

    def session(self, email):
        u = self.users[email]
        payload = {"sub": u["id"], "email": email, "exp": int(time.time()) + 3600}
        access = ".".join([b64url(b'{"alg":"HS256","typ":"JWT"}'),
                           b64url(json.dumps(payload, separators=(",", ":")).encode()),
                           b64url(secrets.token_bytes(16))])
        refresh = secrets.token_urlsafe(18)
        self.refresh[refresh] = u["id"]
        self.access[access] = (u["id"], refresh)
        return {"access_token": access, "token_type": "bearer", "expires_in": 3600,
                "refresh_token": refresh, "user": {"id": u["id"], "email": email}}

    @staticmethod
    def error(status, code, msg):
        return status, {"code": status, "error_code": code, "msg": msg}

    def handle(self, method, target, headers, body):
        if headers.get("apikey") != self.key:
            return 401, {"message": "No API key found in request"}
        if not target.startswith("/auth/v1/"):
            return 404, {"message": "not found"}
        route = target[len("/auth/v1/"):]
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self.error(400, "bad_json", "bad json")
        bearer = headers.get("authorization", "")
        bearer = bearer[7:] if bearer.startswith("Bearer ") else None
        email = data.get("email") if isinstance(data, dict) else None

        if method == "POST" and route == "signup":
            u = self.users.get(email)
            if u is not None and u["confirmed"]:
                return self.error(422, "user_already_exists", "User already registered")
            if len(data.get("password", "")) < 6:
                return self.error(422, "weak_password", "Password should be at least 6 characters")
            if u is None:
                self.users[email] = {"id": "user-" + hashlib.sha1(email.encode()).hexdigest()[:12],
                                     "password": data["password"], "confirmed": False}
            self.mail(email, "signup")
            return 200, {"id": self.users[email]["id"], "email": email}
        if method == "POST" and route == "token?grant_type=password":
            u = self.users.get(email)
            if u is None or u["password"] != data.get("password"):
                return self.error(400, "invalid_credentials", "Invalid login credentials")
            if not u["confirmed"]:
                return self.error(400, "email_not_confirmed", "Email not confirmed")
            return 200, self.session(email)
        if method == "POST" and route == "resend":
            if data.get("type") != "signup":
                return self.error(400, "validation_failed", "bad type")
            if email in self.users:
                self.mail(email, "signup")
            return 200, {}
        if method == "POST" and route == "verify":
            kind = {"email": "signup", "recovery": "recovery"}.get(data.get("type"))
            if kind is None or self.codes.get((email, kind)) != data.get("token"):
                return self.error(403, "otp_expired", "Token has expired or is invalid")
            del self.codes[(email, kind)]
            self.users[email]["confirmed"] = True
            return 200, self.session(email)
        if method == "POST" and route == "recover":
            if email in self.users:
                self.mail(email, "recovery")
            return 200, {}
        if method == "PUT" and route == "user":
            owner = self.access.get(bearer)
            if owner is None:
                return self.error(401, "bad_jwt", "invalid JWT")
            em, u = self.user_by_id(owner[0])
            if u["password"] == data.get("password"):
                return self.error(422, "same_password", "same password")
            u["password"] = data.get("password")
            return 200, {"id": u["id"], "email": em}
        if method == "POST" and route == "token?grant_type=refresh_token":
            uid = self.refresh.pop(data.get("refresh_token"), None)
            if uid is None:
                return self.error(400, "refresh_token_not_found", "Invalid Refresh Token")
            em, _ = self.user_by_id(uid)
            return 200, self.session(em)
        if method == "POST" and route == "logout?scope=local":
            owner = self.access.pop(bearer, None)
            if owner is None:
                return self.error(401, "bad_jwt", "invalid JWT")
            self.refresh.pop(owner[1], None)
            return 204, None
        return 404, {"message": "no such route"}


def decision_answer(spec, body):
    req = json.loads(body)
    truth = spec.get("truth", {})
    sure = set(spec.get("sure", []))
    keyed = isinstance(req["questions"], dict)
    if keyed:
        questions = []
        for name, q in req["questions"].items():
            choices = None
            if q["type"] == "choice":
                choices = [{"value": v, "description": d} for v, d in q["criteria"].items()]
            questions.append((name, q["instructions"], choices))
    else:
        questions = [(q["name"], q["instructions"], q.get("choices") if q["type"] == "choice" else None)
                     for q in req["questions"]]
    true_bones = set(truth.values())
    answers = {}
    for name, instructions, choices in questions:
        if choices is None:
            quoted = instructions.split('"')[1] if instructions.count('"') >= 2 else None
            answers[name] = {"noul": 0.95 if quoted in true_bones else 0.1}
            continue
        role = name.replace("_", ".")
        bone = truth.get(role)
        index = None
        for i, c in enumerate(choices):
            if bone is not None and c["description"].startswith(bone + " (parent: "):
                index = i
                break
        if index is None:
            probs = [["none", 0.9]]
        else:
            p = 0.95 if role in sure else 0.7
            probs = [[choices[index]["value"], p]]
            if index + 1 < len(choices) and choices[index + 1]["value"] != "none":
                probs.append([choices[index + 1]["value"], 0.2])
            probs.append(["none", 0.01])
        answers[name] = {"probabilities": [{"value": v, "probability": q} for v, q in probs]}
    if keyed:
        return {"answers": answers}
    return {"answers": [dict(a, name=n) for n, a in answers.items()]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--auth-key")
    ap.add_argument("--mailbox")
    args = ap.parse_args()
    auth = AuthState(args.auth_key, args.mailbox) if args.auth_key else None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
            super().setup()

        def handle_any(self):
            n = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(n) if n else b""
            headers = [[k, v] for k, v in self.headers.items()]
            entry = {"method": self.command, "path": self.path, "headers": headers,
                     "body": raw.decode("utf-8", "replace")}
            with LOCK:
                COUNT[0] += 1
                number = COUNT[0]
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
                try:
                    with open(args.rules, encoding="utf-8") as f:
                        rules = json.load(f)
                except (OSError, ValueError):
                    rules = []
            for rule in rules:
                if rule.get("path") != self.path:
                    continue
                if "method" in rule and rule["method"] != self.command:
                    continue
                if number < rule.get("from", 0):
                    continue
                return self.answer_rule(rule, raw)
            if auth is not None:
                lower = {k.lower(): v for k, v in self.headers.items()}
                with LOCK:
                    status, obj = auth.handle(self.command, self.path, lower, raw.decode("utf-8", "replace"))
                body = b"" if obj is None else json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(404)
            self.send_header("Content-Length", "8")
            self.end_headers()
            self.wfile.write(b"no route")

        def answer_rule(self, rule, raw=b""):
            time.sleep(rule.get("delay", 0))
            if "decision" in rule:
                rule = dict(rule, json=decision_answer(rule["decision"], raw.decode("utf-8")))
            if rule.get("close"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if "file" in rule:
                return self.answer_file(rule)
            if "json" in rule:
                body = json.dumps(rule["json"]).encode()
            elif "repeat" in rule:
                piece, count = rule["repeat"]
                body = (piece.encode() * (count // len(piece) + 1))[:count]
            elif "body_hex" in rule:
                body = bytes.fromhex(rule["body_hex"])
            else:
                body = rule.get("body", "").encode()
            self.send_response_only(rule.get("status", 200))
            names = set()
            for k, v in rule.get("headers", []):
                self.send_header(k, v)
                names.add(k.lower())
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(body) + rule.get("truncate", 0)))
            self.end_headers()
            step = 65536
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                if rule.get("chunk_delay"):
                    time.sleep(rule["chunk_delay"])
            if rule.get("truncate"):
                self.close_connection = True

        def answer_file(self, rule):
            size = os.path.getsize(rule["file"])
            start = 0
            ask = self.headers.get("range", "")
            if ask.startswith("bytes=") and ask.endswith("-") and not rule.get("no_range"):
                start = int(ask[6:-1])
            if start > size:
                self.send_response_only(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response_only(206 if start else rule.get("status", 200))
            for k, v in rule.get("headers", []):
                self.send_header(k, v)
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Length", str(size - start))
            self.end_headers()
            end = min(size, rule.get("cut_at", size))
            with open(rule["file"], "rb") as f:
                f.seek(start)
                pos = start
                while pos < end:
                    piece = f.read(min(65536, end - pos))
                    if not piece:
                        break
                    self.wfile.write(piece)
                    pos += len(piece)
            self.wfile.flush()
            if end < size:
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

        orig = server.get_request

        def get_request():
            conn, addr = orig()
            conn.settimeout(30)
            return conn, addr

        server.get_request = get_request
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
