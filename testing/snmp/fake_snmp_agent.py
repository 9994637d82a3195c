#!/usr/bin/python3
"""Scripted SNMP v1/v2c agent for the cases no real agent shows.

    fake_snmp_agent.py --ip 127.0.0.140 [--port 161] --scenario scenario.json --log requests.log

Prints "ready" on stdout once the socket is bound, then answers until stdin
closes or SIGTERM arrives. Every request is appended to the log as one line,
before it is answered (so a client that saw the answer also finds the line):

    <pdu> <version> <community> <oid1>,<oid2>,...[ nr=<non-repeaters> mr=<max-repetitions>]

pdu is get|getnext|getbulk|set (other PDU kinds are logged under their own
name and dropped), version v1|v2c, OIDs dotted without a leading ".", the
nr/mr suffix only for getbulk. Requests in a dialect the scenario does not
list are logged too, then dropped.

Scenario (JSON object, every key optional):
  "dialects": ["v2c/public", "v1/public"]    accepted version/community pairs;
                                             absent: every dialect is accepted
  "mib": [[oid, type, value], ...]           served in numeric OID order
  "rules": [{match keys..., "reply": ...}]   checked in order before the mib
  "endless": [[column, type, value], ...]    columns that never end: after
                                             column.n comes column.(n+1), for
                                             ever, each cell holding the value
  "delay_ms": n                              every answer waits n ms

Types: integer, octets (a text, sent as its UTF-8 bytes), hex (octets given
as hex digits), oid, null, ipaddress, counter32, gauge32, timeticks,
counter64; in rule replies also nosuchobject, nosuchinstance, endofmibview
(the value may be left out for null and those three). v1 messages cannot
carry counter64 or the three exceptions: a mib counter64 object does not
exist for v1 requests (as with net-snmp), and a rule reply sends Null in
their place.

Rule match keys: "pdu", "version", "community", "oids" (the exact request
list), "first_oid", "times" (the rule matches only its first N requests).
"reply" is "drop" (no answer) or {"error_status": n, "error_index": n,
"varbinds": [[oid, type, value], ...]}; without "varbinds" the request's
OIDs come back as Null.

Without a matching rule (net-snmp's behaviour where the two differ only in
detail):
  GET      v2c: missing objects are noSuchObject bindings; v1: noSuchName
           with the 1-based index of the first missing object, bindings
           echoed as in the request.
  GETNEXT  the next object in OID order; past the end v2c gives endOfMibView
           bindings, v1 noSuchName with the index of the first OID that has
           no successor.
  GETBULK  non-repeaters / max-repetitions as RFC 3416; endOfMibView past the
           end, repetitions stop after a row that is all endOfMibView.
  SET      all bindings must name existing objects with the same ASN.1 type,
           then every value is changed; otherwise nothing changes and the
           answer is v2c notWritable(17) / v1 noSuchName(2) with the index of
           the first refused binding.
"""

import argparse
import bisect
import json
import os
import select
import signal
import socket
import sys
import time

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api
from pysnmp.proto.api import v1, v2c

PROG = "fake_snmp_agent"

TYPES = ("integer", "octets", "hex", "oid", "null", "ipaddress", "counter32", "gauge32", "timeticks",
         "counter64")
EXCEPTIONS = ("nosuchobject", "nosuchinstance", "endofmibview")
V2C_ONLY = ("counter64",) + EXCEPTIONS
NOT_WRITABLE = 17
NO_SUCH_NAME = 2


class ScenarioError(Exception):
    pass


def warn(msg):
    sys.stderr.write("%s: %s\n" % (PROG, msg))
    sys.stderr.flush()


def parse_oid(text):
    if not isinstance(text, str):
        raise ScenarioError("OID %r is not a text" % (text,))
    t = text.strip()
    if t.startswith("."):
        t = t[1:]
    try:
        parts = tuple(int(p) for p in t.split("."))
    except ValueError:
        raise ScenarioError("bad OID %r" % (text,))
    if len(parts) < 2 or any(p < 0 for p in parts):
        raise ScenarioError("bad OID %r" % (text,))
    return parts


def oid_text(oid):
    return ".".join(str(p) for p in oid)


def parse_value(typ, value, allowed):
    """Scenario value -> (type, python value) checked for the type."""
    if typ not in allowed:
        raise ScenarioError("unknown type %r" % (typ,))
    try:
        if typ in ("integer", "counter32", "gauge32", "timeticks", "counter64"):
            if isinstance(value, bool) or not isinstance(value, int):
                raise ScenarioError("%s value %r is not an integer" % (typ, value))
            return typ, value
        if typ == "octets":
            if not isinstance(value, str):
                raise ScenarioError("octets value %r is not a text" % (value,))
            return "octets", value.encode("utf-8")
        if typ == "hex":
            return "octets", bytes.fromhex(value)
        if typ == "oid":
            return "oid", parse_oid(value)
        if typ == "ipaddress":
            return "ipaddress", socket.inet_aton(value)
        return typ, None  # null and the exceptions
    except (TypeError, ValueError, OSError):
        raise ScenarioError("bad %s value %r" % (typ, value))


def asn1_value(pmod, typ, value):
    """(type, python value) -> pyasn1 value of the message's protocol module."""
    if pmod is v1 and typ in V2C_ONLY:
        return v1.Null("")
    if typ == "integer":
        return pmod.Integer(value)
    if typ == "octets":
        return pmod.OctetString(value)
    if typ == "oid":
        return pmod.ObjectIdentifier(value)
    if typ == "ipaddress":
        return pmod.IpAddress(value)
    if typ == "counter32":
        return v2c.Counter32(value) if pmod is v2c else v1.Counter(value)
    if typ == "gauge32":
        return v2c.Gauge32(value) if pmod is v2c else v1.Gauge(value)
    if typ == "timeticks":
        return pmod.TimeTicks(value)
    if typ == "counter64":
        return v2c.Counter64(value)
    if typ == "nosuchobject":
        return v2c.NoSuchObject("")
    if typ == "nosuchinstance":
        return v2c.NoSuchInstance("")
    if typ == "endofmibview":
        return v2c.EndOfMibView("")
    return pmod.Null("")


def python_value(typ, asn1):
    """A SET's pyasn1 value -> python value stored under the object's type."""
    if typ in ("integer", "counter32", "gauge32", "timeticks", "counter64"):
        return int(asn1)
    if typ in ("octets", "ipaddress"):
        return asn1.asOctets()
    if typ == "oid":
        return tuple(asn1)
    return None


def parse_varbinds(items, allowed, what):
    if not isinstance(items, list):
        raise ScenarioError("%s must be a list" % what)
    out = []
    for item in items:
        if not isinstance(item, list) or not 2 <= len(item) <= 3:
            raise ScenarioError("%s entry %r is not [oid, type, value]" % (what, item))
        typ = item[1]
        if len(item) == 2 and typ not in ("null",) + EXCEPTIONS:
            raise ScenarioError("%s entry %r has no value" % (what, item))
        out.append((parse_oid(item[0]),) + parse_value(typ, item[2] if len(item) == 3 else None, allowed))
    return out


def parse_dialect(text):
    if not isinstance(text, str) or "/" not in text:
        raise ScenarioError("dialect %r is not version/community" % (text,))
    version, community = text.split("/", 1)
    if version not in ("v1", "v2c"):
        raise ScenarioError("dialect %r: version must be v1 or v2c" % (text,))
    return version, community


class Rule:
    KEYS = ("pdu", "version", "community", "oids", "first_oid", "times", "reply")

    def __init__(self, rule):
        if not isinstance(rule, dict):
            raise ScenarioError("rule %r is not an object" % (rule,))
        unknown = set(rule) - set(self.KEYS)
        if unknown:
            raise ScenarioError("rule has unknown keys %s" % sorted(unknown))
        self.pdu = rule.get("pdu")
        self.version = rule.get("version")
        self.community = rule.get("community")
        self.oids = [parse_oid(o) for o in rule["oids"]] if "oids" in rule else None
        self.first_oid = parse_oid(rule["first_oid"]) if "first_oid" in rule else None
        self.times = rule.get("times")
        if self.times is not None and (isinstance(self.times, bool) or not isinstance(self.times, int)):
            raise ScenarioError("times %r is not an integer" % (self.times,))
        self.used = 0
        reply = rule.get("reply", {})
        if reply == "drop":
            self.drop = True
            return
        if not isinstance(reply, dict):
            raise ScenarioError('reply %r is neither "drop" nor an object' % (reply,))
        unknown = set(reply) - {"error_status", "error_index", "varbinds"}
        if unknown:
            raise ScenarioError("reply has unknown keys %s" % sorted(unknown))
        self.drop = False
        self.error_status = int(reply.get("error_status", 0))
        self.error_index = int(reply.get("error_index", 0))
        self.varbinds = (parse_varbinds(reply["varbinds"], TYPES + EXCEPTIONS, "reply varbinds")
                         if "varbinds" in reply else None)

    def matches(self, pdu, version, community, oids):
        if self.pdu is not None and self.pdu != pdu:
            return False
        if self.version is not None and self.version != version:
            return False
        if self.community is not None and self.community != community:
            return False
        if self.oids is not None and self.oids != oids:
            return False
        if self.first_oid is not None and (not oids or oids[0] != self.first_oid):
            return False
        if self.times is not None and self.used >= self.times:
            return False
        self.used += 1
        return True


class Agent:
    def __init__(self, scenario, log):
        if not isinstance(scenario, dict):
            raise ScenarioError("scenario is not a JSON object")
        unknown = set(scenario) - {"dialects", "mib", "rules", "endless", "delay_ms"}
        if unknown:
            raise ScenarioError("scenario has unknown keys %s" % sorted(unknown))
        self.dialects = None
        if "dialects" in scenario:
            self.dialects = {parse_dialect(d) for d in scenario["dialects"]}
        self.mib = {}
        for oid, typ, value in parse_varbinds(scenario.get("mib", []), TYPES, "mib"):
            self.mib[oid] = (typ, value)
        self.order = sorted(self.mib)
        self.rules = [Rule(r) for r in scenario.get("rules", [])]
        self.endless = [(oid, (typ, value)) for oid, typ, value in
                        parse_varbinds(scenario.get("endless", []), TYPES, "endless")]
        self.delay = scenario.get("delay_ms", 0)
        if isinstance(self.delay, bool) or not isinstance(self.delay, int) or self.delay < 0:
            raise ScenarioError("delay_ms %r is not a whole number of milliseconds" % (self.delay,))
        self.log = log

    # --- the mib ------------------------------------------------------------

    def lookup(self, pmod, oid):
        entry = self.mib.get(oid)
        if entry is None or (pmod is v1 and entry[0] in V2C_ONLY):
            return None
        return asn1_value(pmod, *entry)

    def next_after(self, pmod, oid):
        found = None
        i = bisect.bisect_right(self.order, oid)
        while i < len(self.order):
            o = self.order[i]
            if not (pmod is v1 and self.mib[o][0] in V2C_ONLY):
                found = o, asn1_value(pmod, *self.mib[o])
                break
            i += 1
        for column, entry in self.endless:
            if oid[:len(column)] == column:
                cell = column + ((oid[len(column)] + 1,) if len(oid) > len(column) else (1,))
            elif oid < column:
                cell = column + (1,)
            else:
                continue
            if found is None or cell < found[0]:
                found = cell, asn1_value(pmod, *entry)
        return found

    def get(self, pmod, oids):
        binds = []
        for i, oid in enumerate(oids):
            value = self.lookup(pmod, oid)
            if value is None:
                if pmod is v1:
                    return NO_SUCH_NAME, i + 1, None
                value = v2c.NoSuchObject("")
            binds.append((oid, value))
        return 0, 0, binds

    def getnext(self, pmod, oids):
        binds = []
        for i, oid in enumerate(oids):
            found = self.next_after(pmod, oid)
            if found is None:
                if pmod is v1:
                    return NO_SUCH_NAME, i + 1, None
                found = (oid, v2c.EndOfMibView(""))
            binds.append(found)
        return 0, 0, binds

    def getbulk(self, oids, non_repeaters, max_repetitions):
        n = min(max(non_repeaters, 0), len(oids))
        r = len(oids) - n
        binds = self.getnext(v2c, oids[:n])[2]
        last = oids[n:]
        # Bounded so that a huge max-repetitions still fits in one datagram.
        reps = min(max(max_repetitions, 0), max(1, 1000 // r) if r else 0)
        for _ in range(reps):
            row = self.getnext(v2c, last)[2]
            binds.extend(row)
            last = [o for o, _ in row]
            if all(isinstance(v, v2c.EndOfMibView) for _, v in row):
                break
        return 0, 0, binds

    def set(self, pmod, varbinds):
        changes = []
        for i, (oid, value) in enumerate(varbinds):
            entry = self.mib.get(oid)
            current = self.lookup(pmod, oid)
            if entry is None or current is None or current.getTagSet() != value.getTagSet():
                return (NOT_WRITABLE if pmod is v2c else NO_SUCH_NAME), i + 1
            changes.append((oid, entry[0], python_value(entry[0], value)))
        for oid, typ, value in changes:
            self.mib[oid] = (typ, value)
        return 0, 0

    # --- requests -------------------------------------------------------------

    def handle(self, data):
        """One datagram -> the datagram to send back, or None."""
        try:
            version_code = int(api.decodeMessageVersion(data))
        except Exception:
            warn("undecodable datagram ignored")
            return None
        if version_code not in api.protoModules:
            warn("SNMP message version %d ignored" % version_code)
            return None
        pmod = api.protoModules[version_code]
        try:
            req_msg, _ = decoder.decode(data, asn1Spec=pmod.Message())
        except Exception as e:
            warn("undecodable v%s message ignored: %s" % ("1" if pmod is v1 else "2c", e))
            return None
        req_pdu = pmod.apiMessage.getPDU(req_msg)
        version = "v1" if pmod is v1 else "v2c"
        community = bytes(pmod.apiMessage.getCommunity(req_msg)).decode("utf-8", "backslashreplace")
        pdu = pdu_kind(pmod, req_pdu)
        varbinds = [(tuple(o), v) for o, v in pmod.apiPDU.getVarBinds(req_pdu)]
        oids = [o for o, _ in varbinds]
        line = "%s %s %s %s" % (pdu, version, community, ",".join(oid_text(o) for o in oids))
        if pdu == "getbulk":
            nr = int(v2c.apiBulkPDU.getNonRepeaters(req_pdu))
            mr = int(v2c.apiBulkPDU.getMaxRepetitions(req_pdu))
            line += " nr=%d mr=%d" % (nr, mr)
        self.log.write(line + "\n")
        self.log.flush()

        if pdu not in ("get", "getnext", "getbulk", "set"):
            return None
        if self.delay:
            time.sleep(self.delay / 1000.0)
        if self.dialects is not None and (version, community) not in self.dialects:
            return None

        rsp_msg = pmod.apiMessage.getResponse(req_msg)
        rsp_pdu = pmod.apiMessage.getPDU(rsp_msg)
        echo = [(o, v) for o, v in varbinds]

        rule = next((r for r in self.rules if r.matches(pdu, version, community, oids)), None)
        if rule is not None:
            if rule.drop:
                return None
            status, index = rule.error_status, rule.error_index
            if rule.varbinds is None:
                binds = [(o, pmod.Null("")) for o in oids]
            else:
                binds = []
                for oid, typ, value in rule.varbinds:
                    if pmod is v1 and typ in V2C_ONLY:
                        warn("%s cannot travel in v1: Null sent for %s" % (typ, oid_text(oid)))
                    binds.append((oid, asn1_value(pmod, typ, value)))
        elif pdu == "get":
            status, index, binds = self.get(pmod, oids)
        elif pdu == "getnext":
            status, index, binds = self.getnext(pmod, oids)
        elif pdu == "getbulk":
            status, index, binds = self.getbulk(oids, nr, mr)
        else:
            status, index = self.set(pmod, varbinds)
            binds = echo
        if binds is None:
            binds = echo

        # Values outside the usual ranges are allowed: tests send broken answers on purpose.
        rsp_pdu.setComponentByPosition(1, v2c.Integer(status), verifyConstraints=False, matchTags=False,
                                       matchConstraints=False)
        rsp_pdu.setComponentByPosition(2, v2c.Integer(index), verifyConstraints=False, matchTags=False,
                                       matchConstraints=False)
        pmod.apiPDU.setVarBinds(rsp_pdu, binds)
        return encoder.encode(rsp_msg)


def pdu_kind(pmod, pdu):
    kinds = [(pmod.GetRequestPDU, "get"), (pmod.GetNextRequestPDU, "getnext"), (pmod.SetRequestPDU, "set"),
             (pmod.GetResponsePDU, "response"), (pmod.TrapPDU, "trap")]
    if pmod is v2c:
        kinds += [(v2c.GetBulkRequestPDU, "getbulk"), (v2c.InformRequestPDU, "inform"), (v2c.ReportPDU, "report")]
    for cls, name in kinds:
        if pdu.isSameTypeWith(cls()):
            return name
    return "unknown"


def main():
    ap = argparse.ArgumentParser(prog=PROG)
    ap.add_argument("--ip", required=True)
    ap.add_argument("--port", type=int, default=161)
    ap.add_argument("--scenario", required=True, help="JSON scenario file")
    ap.add_argument("--log", required=True, help="request log, appended to")
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
        log = open(args.log, "a", encoding="utf-8")
        agent = Agent(scenario, log)
    except (OSError, ValueError, ScenarioError) as e:
        warn("bad scenario %s: %s" % (args.scenario, e))
        return 2

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((args.ip, args.port))
    except OSError as e:
        warn("cannot bind %s:%d: %s" % (args.ip, args.port, e))
        return 1
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    stdin = sys.stdin.fileno()
    while True:
        readable, _, _ = select.select([sock, stdin], [], [])
        if stdin in readable and not os.read(stdin, 4096):
            return 0  # the owner went away
        if sock in readable:
            data, peer = sock.recvfrom(65535)
            try:
                answer = agent.handle(data)
            except Exception as e:  # a scenario the encoder rejects must not kill the agent
                warn("request from %s:%d not answered: %s" % (peer[0], peer[1], e))
                continue
            if answer is not None:
                try:
                    sock.sendto(answer, peer)
                except OSError as e:
                    warn("answer to %s:%d not sent: %s" % (peer[0], peer[1], e))


if __name__ == "__main__":
    sys.exit(main())
