"""kiv_runtime end to end: a plan that reads a file, calculates, looks things up and
checks its own state, executed in-process with Python tools."""
import json
import os
import tempfile
import threading

import kiv_runtime

# --- the tools: plain Python functions behind one dispatcher ----------------------------

PRICES = {"apple": 0.5, "pear": 0.75, "plum": 0.3}      # a small local table
flaky_calls = {"count": 0}
lock = threading.Lock()


def read_inventory(params):
    with open(params["path"], encoding="utf-8") as f:
        return json.load(f)


def price_of(params):
    fruit = params["fruit"]
    if fruit not in PRICES:
        raise KeyError(f"no price for {fruit!r}")
    return {"fruit": fruit, "price": PRICES[fruit]}


def exchange_rate(params):
    # A service that fails on its first call, to show retries with back-off.
    with lock:
        flaky_calls["count"] += 1
        attempt = flaky_calls["count"]
    if attempt == 1:
        raise ConnectionError("rate service unavailable, try again")
    return {"from": params["from"], "to": params["to"], "rate": 0.92}


def total(params):
    return round(sum(q * p for q, p in zip(params["quantities"], params["prices"])), 2)


TOOLS = {"read_inventory": read_inventory, "price_of": price_of,
         "exchange_rate": exchange_rate, "total": total}


def tool_fn(name, params_json):
    return json.dumps(TOOLS[name](json.loads(params_json)))


# --- the plan ------------------------------------------------------------------------------

def action(id, type, tool=None, **fields):
    a = {"id": id, "type": type, **fields}
    if tool:
        a["tool"] = tool
    return a


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inventory = os.path.join(tmp, "inventory.json")
        with open(inventory, "w", encoding="utf-8") as f:
            json.dump({"apple": 4, "pear": 2}, f)

        proposal = {
            "id": "demo-order",
            "source": "demo",
            "actions": [
                # Level 1, one at a time (these may abort the plan).
                action("set-currency", "state_write", parameters={"key": "currency", "value": "EUR"}),
                action("inventory", "tool_call", "read_inventory", parameters={"path": inventory}),
                action("order-total", "tool_call", "total",
                       parameters={"quantities": [4, 2], "prices": [0.5, 0.75]}),
                action("record-total", "state_write", parameters={"key": "order_total", "value": 3.5}),
                # Level 2, concurrently: they read "currency" and none of them may abort the plan.
                # The rate service fails once; its retry waits out a back-off meanwhile.
                action("apple-price", "tool_call", "price_of", parameters={"fruit": "apple"},
                       state_dependencies=["currency"], failure_behavior="retry"),
                action("pear-price", "tool_call", "price_of", parameters={"fruit": "pear"},
                       state_dependencies=["currency"], failure_behavior="retry"),
                action("rate", "tool_call", "exchange_rate", parameters={"from": "USD", "to": "EUR"},
                       state_dependencies=["currency"], failure_behavior="retry", max_retries=2,
                       expected_effects={"rate_checked": True}),
                # Level 3: checks of what the plan wrote.
                action("check-currency", "assertion", parameters={"key": "currency", "expected": "EUR"},
                       state_dependencies=["rate_checked"]),
                action("check-total", "assertion", parameters={"key": "order_total", "expected": 3.5},
                       state_dependencies=["rate_checked"]),
                action("check-rate", "assertion", parameters={"key": "rate_checked", "expected": True},
                       state_dependencies=["rate_checked"]),
            ],
        }
        result = json.loads(kiv_runtime.execute(json.dumps(proposal), list(TOOLS), tool_fn))

    print(f"proposal {result['proposal_id']}: {len(result['results'])} actions\n")
    print(f"{'action':<16} {'status':<10} {'ms':>7}  output / error")
    print("-" * 78)
    for r in result["results"]:
        shown = r.get("error") or json.dumps(r.get("output"), sort_keys=True)
        if len(shown) > 44:
            shown = shown[:41] + "..."
        ms = r.get("duration_ms")
        print(f"{r['action_id']:<16} {r['status']:<10} {ms if ms is not None else 0:>7.1f}  {shown}")
    cost = result["cost"]
    print("-" * 78)
    print(f"tool calls {cost['tool_calls']}, executed {cost['actions_executed']}, "
          f"rejected {cost['actions_rejected']}, skipped {cost['actions_skipped']}, "
          f"retries {cost['retries']}, total {cost['total_duration_ms']:.1f} ms")
    ok = all(r["status"] == "succeeded" for r in result["results"])
    print("\nall actions succeeded" if ok else "\nsome actions did not succeed")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
