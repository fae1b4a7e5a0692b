#!/usr/bin/env python3
"""Outside readers of the code agents' configuration files for the tests.

  agent_config_oracle.py read FILE CONTAINER   the file read by tomllib (.toml) or json, printed
      as {"entry": the "plimo" server or null, "rest": the document without it} in JSON
  agent_config_oracle.py strip FILE            the TOML text with [mcp_servers.plimo] removed by
      tomlkit, which keeps everything else as written: two texts that differ only in that entry
      strip to the same text
"""
import json
import sys
import tomllib

import tomlkit


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        raw = f.read()
    if mode == "read":
        container = sys.argv[3]
        doc = tomllib.loads(raw.decode("utf-8")) if path.endswith(".toml") else json.loads(raw)
        servers = doc.get(container)
        entry = None
        if isinstance(servers, dict) and "plimo" in servers:
            entry = servers.pop("plimo")
            if not servers and path.endswith(".toml"):
                del doc[container]
        json.dump({"entry": entry, "rest": doc}, sys.stdout, ensure_ascii=False, default=str)
    elif mode == "strip":
        doc = tomlkit.parse(raw.decode("utf-8"))
        servers = doc.get("mcp_servers")
        if servers is not None and "plimo" in servers:
            del servers["plimo"]
        sys.stdout.write(tomlkit.dumps(doc))


if __name__ == "__main__":
    main()
