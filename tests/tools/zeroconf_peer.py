"""An independent mDNS peer for the interoperability tests.

  zeroconf_peer.py browse TYPE SECONDS
      prints one JSON line per service instance found within SECONDS
  zeroconf_peer.py advertise TYPE INSTANCE PORT SECONDS [key=value ...]
      registers the instance on 10.77.0.1, prints "ready", keeps it SECONDS
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

ADDRESS = "10.77.0.1"


def browse(service_type, seconds):
    zc = Zeroconf(interfaces=[ADDRESS], ip_version=IPVersion.V4Only)
    found = {}

    class Listener:
        def add_service(self, zc_, type_, name):
            found.setdefault(name, None)

        def update_service(self, zc_, type_, name):
            found.setdefault(name, None)

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, service_type, Listener())
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.1)
    for name in sorted(found):
        info = zc.get_service_info(service_type, name, timeout=2000)
        if info is None:
            print(json.dumps({"name": name}), flush=True)
            continue
        props = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
        print(json.dumps({"name": name, "port": info.port, "server": info.server,
                          "addresses": [socket.inet_ntoa(a) for a in info.addresses],
                          "properties": props}), flush=True)
    zc.close()


def advertise(service_type, instance, port, seconds, pairs):
    zc = Zeroconf(interfaces=[ADDRESS], ip_version=IPVersion.V4Only)
    props = dict(p.split("=", 1) for p in pairs)
    info = ServiceInfo(service_type, instance + "." + service_type, port=port,
                       addresses=[socket.inet_aton(ADDRESS)], properties=props,
                       server=instance + ".local.")
    zc.register_service(info, allow_name_change=False)
    print("ready", flush=True)
    time.sleep(seconds)
    zc.unregister_service(info)
    zc.close()


def main():
    mode = sys.argv[1]
    if mode == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    elif mode == "advertise":
        advertise(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
