#!/usr/bin/env python3
"""Fails unless the service's answers on the benchmarked routes match the seeded data set.

Usage: sanity_check.py BASE_URL
"""

import json
import sys
import urllib.request


def call(base, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def main():
    base = sys.argv[1]
    lookup = call(base, "/imovel/buscar/7")["imovel"]
    clients = call(base, "/cliente/listar")["clientes"]
    properties = call(base, "/imovel/listar")["imoveis"]
    login = call(base, "/Login", {"cpf": "90000000042", "password": "senha-42"})["sucesso"]
    problems = []
    if lookup["id"] != 7 or not lookup["rua"]:
        problems.append(f"lookup of property 7 gave {lookup}")
    if len(clients or []) != 100:
        problems.append(f"client list has {len(clients or [])} rows, not 100")
    if len(properties or []) != 1000:
        problems.append(f"property list has {len(properties or [])} rows, not 1000")
    if login.get("cpf") != "90000000042":
        problems.append(f"login of employee 42 gave {login}")
    if problems:
        sys.exit("the service's answers do not match the data set: " + "; ".join(problems))


if __name__ == "__main__":
    main()
