#!/usr/bin/python3
"""Device shadow and jobs service for the cloud client's tests: a paho MQTT
client on the broker's plain listener that answers shadow get/update/delete
(classic and named shadows) and jobs requests the way the cloud does.

Every request is recorded as one JSON line {"topic", "payload"} (payload: the
parsed document, or {"unparsable": text}). Control messages on "sim/control"
(JSON) are recorded as {"control": ...} once applied:
  {"mute": true|false}        answer nothing
  {"reject_next": CODE}       reject the next request with that code
  {"answer": {"shadow": NAME, "mode": MODE}}  how requests to one shadow
        ("classic" or a named shadow) are answered: "accept" (default),
        "reject", "silent" or "reject_once" (then "accept")
  {"desire": {"thing", "shadow", "state"}}  the cloud changes desired: version+1 and a delta
  {"replay": {"thing", "shadow"}}           publish the last delta again
  {"publish": {"topic", "payload"}}         publish raw text
"""
import argparse
import json
import time

import paho.mqtt.client as mqtt

shadows = {}  # (thing, name) -> {"state": {...}, "version": n, "last_delta": text}
settings = {"mute": False, "reject_next": None}
answers = {}  # shadow name ("classic" for the unnamed one) -> answer mode


def merge(into, update):
    for k, v in update.items():
        if v is None:
            into.pop(k, None)
        elif isinstance(v, dict) and isinstance(into.get(k), dict):
            merge(into[k], v)
        else:
            into[k] = v


def metadata(state):
    return {k: ({"timestamp": int(time.time())} if not isinstance(v, dict) else metadata(v))
            for k, v in state.items()}


def shadow(thing, name):
    return shadows.setdefault((thing, name), {"state": {"desired": {}, "reported": {}}, "version": 0,
                                              "last_delta": None})


def prefix(thing, name):
    return f"$aws/things/{thing}/shadow" + (f"/name/{name}" if name else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--record", required=True)
    args = ap.parse_args()
    client = mqtt.Client(client_id="shadow-sim", protocol=mqtt.MQTTv311)

    def record(entry):
        with open(args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(topic, doc):
        client.publish(topic, json.dumps(doc) if not isinstance(doc, str) else doc, qos=1)

    def send_delta(thing, name, sh):
        s = sh["state"]
        delta = {k: v for k, v in s["desired"].items() if s["reported"].get(k) != v}
        if not delta:
            return
        doc = {"version": sh["version"], "timestamp": int(time.time()), "state": delta,
               "metadata": metadata(delta)}
        sh["last_delta"] = json.dumps(doc)
        send(prefix(thing, name) + "/update/delta", sh["last_delta"])

    def reply(base, token, accepted, body):
        if token is not None:
            body["clientToken"] = token
        body["timestamp"] = int(time.time())
        send(base + ("/accepted" if accepted else "/rejected"), body)

    def shadow_request(thing, name, action, doc):
        sh = shadow(thing, name)
        base = prefix(thing, name) + "/" + action
        token = doc.get("clientToken") if isinstance(doc, dict) else None
        if settings["reject_next"] is not None:
            code, settings["reject_next"] = settings["reject_next"], None
            return reply(base, token, False, {"code": code, "message": "Rejected by the simulator"})
        mode = answers.get(name or "classic", "accept")
        if mode == "silent":
            return
        if mode in ("reject", "reject_once"):
            if mode == "reject_once":
                answers[name or "classic"] = "accept"
            return reply(base, token, False, {"code": 400, "message": "Rejected by the simulator"})
        if action == "get":
            return reply(base, token, True, {"state": sh["state"], "metadata": metadata(sh["state"]),
                                             "version": sh["version"]})
        if action == "delete":
            shadows.pop((thing, name), None)
            return reply(base, token, True, {"version": sh["version"]})
        if not isinstance(doc, dict) or not isinstance(doc.get("state"), dict):
            return reply(base, token, False, {"code": 400, "message": "Missing required node: state"})
        if "version" in doc and doc["version"] != sh["version"]:
            return reply(base, token, False, {"code": 409, "message": "Version conflict"})
        for section in ("desired", "reported"):
            if isinstance(doc["state"].get(section), dict):
                merge(sh["state"][section], doc["state"][section])
        sh["version"] += 1
        reply(base, token, True, {"state": doc["state"], "metadata": metadata(doc["state"]),
                                  "version": sh["version"]})
        if isinstance(doc["state"].get("desired"), dict):
            send_delta(thing, name, sh)

    def jobs_request(thing, rest, doc):
        token = doc.get("clientToken") if isinstance(doc, dict) else None
        base = f"$aws/things/{thing}/jobs/" + "/".join(rest)
        if rest == ["get"]:
            return reply(base, token, True, {"inProgressJobs": [], "queuedJobs": [{"jobId": "job-1"}]})
        if rest == ["start-next"]:
            return reply(base, token, True, {"execution": {"jobId": "job-1", "status": "IN_PROGRESS"}})
        if len(rest) == 2 and rest[1] == "get":
            return reply(base, token, True, {"execution": {"jobId": rest[0], "status": "QUEUED"}})
        if len(rest) == 2 and rest[1] == "update":
            status = doc.get("status") if isinstance(doc, dict) else None
            if status not in ("QUEUED", "IN_PROGRESS", "FAILED", "SUCCEEDED", "CANCELED", "REJECTED"):
                return reply(base, token, False, {"code": "InvalidRequest", "message": "bad status"})
            return reply(base, token, True, {"executionState": {"status": status, "versionNumber": 2}})

    def control(doc):
        if "mute" in doc:
            settings["mute"] = doc["mute"]
        if "reject_next" in doc:
            settings["reject_next"] = doc["reject_next"]
        if "answer" in doc:
            answers[doc["answer"]["shadow"]] = doc["answer"]["mode"]
        if "desire" in doc:
            d = doc["desire"]
            sh = shadow(d["thing"], d.get("shadow"))
            merge(sh["state"]["desired"], d["state"])
            sh["version"] += 1
            send_delta(d["thing"], d.get("shadow"), sh)
        if "replay" in doc:
            d = doc["replay"]
            sh = shadow(d["thing"], d.get("shadow"))
            if sh["last_delta"]:
                send(prefix(d["thing"], d.get("shadow")) + "/update/delta", sh["last_delta"])
        if "publish" in doc:
            send(doc["publish"]["topic"], doc["publish"]["payload"])
        record({"control": doc})

    def on_message(_c, _u, msg):
        text = msg.payload.decode("utf-8", "replace")
        try:
            doc = json.loads(text) if text else None
        except ValueError:
            doc = {"unparsable": text}
        if msg.topic == "sim/control":
            return control(doc)
        parts = msg.topic.split("/")
        if parts[-1] in ("accepted", "rejected", "delta"):
            return
        record({"topic": msg.topic, "payload": doc})
        if settings["mute"]:
            return
        if parts[3] == "shadow" and len(parts) == 5:
            shadow_request(parts[2], None, parts[4], doc)
        elif parts[3] == "shadow" and len(parts) == 7 and parts[4] == "name":
            shadow_request(parts[2], parts[5], parts[6], doc)
        elif parts[3] == "jobs":
            jobs_request(parts[2], parts[4:], doc)

    def on_connect(c, _u, _f, _rc):
        c.subscribe([("$aws/things/+/shadow/+", 1), ("$aws/things/+/shadow/name/+/+", 1),
                     ("$aws/things/+/jobs/#", 1), ("sim/control", 1)])

    def on_subscribe(_c, _u, _mid, _granted):
        record({"ready": True})

    client.on_message, client.on_connect, client.on_subscribe = on_message, on_connect, on_subscribe
    client.connect("127.0.0.1", args.port)
    client.loop_forever()


if __name__ == "__main__":
    main()
