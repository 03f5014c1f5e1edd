"""ISO 7816-4 file system: MF, DFs, transparent, record and key EFs.

Access rules are kept in a product-neutral form: a map from operation
("read", "update", "delete", "create", "use", "generate", ...) to a
condition: "always", "never", "pin:XX", "key:XX" (hex reference), or
several of them joined by "|" (any one suffices).  Files in the creation
life-cycle state ignore their rules until activated.
"""

from Cryptodome.PublicKey import RSA

from .apdu import CardError, SW_NOT_FOUND, SW_WRONG_DATA

CREATION = "creation"
OPERATIONAL = "operational"


def fid_hex(fid):
    return f"{fid:04X}"


class File:
    kind = "?"

    def __init__(self, fid, acl=None, lcs=OPERATIONAL, sfi=None):
        self.fid = fid
        self.acl = dict(acl or {})
        self.lcs = lcs
        self.sfi = sfi
        self.parent = None

    def path(self):
        """Identifiers from the MF down to this file."""
        chain = []
        f = self
        while f is not None:
            chain.append(f.fid)
            f = f.parent
        return list(reversed(chain))

    def path_hex(self):
        return "".join(fid_hex(x) for x in self.path())

    def allocated(self):
        return getattr(self, "size", 0)

    def to_dict(self):
        d = {"fid": fid_hex(self.fid), "type": self.kind}
        if self.acl:
            d["acl"] = dict(self.acl)
        if self.lcs != OPERATIONAL:
            d["lcs"] = self.lcs
        if self.sfi is not None:
            d["sfi"] = self.sfi
        return d


class DF(File):
    kind = "df"

    def __init__(self, fid, name=b"", size=0, **kw):
        super().__init__(fid, **kw)
        self.name = bytes(name)
        self.size = size
        self.children = []

    def add(self, child):
        if self.child(child.fid) is not None:
            raise CardError(0x6A89)
        child.parent = self
        self.children.append(child)
        return child

    def child(self, fid):
        for c in self.children:
            if c.fid == fid:
                return c
        return None

    def used(self):
        return sum(c.allocated() for c in self.children)

    def free(self):
        return max(0, self.size - self.used())

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, DF):
                yield from c.walk()
            else:
                yield c

    def to_dict(self):
        d = super().to_dict()
        if self.name:
            d["name"] = self.name.hex().upper()
        d["size"] = self.size
        d["children"] = [c.to_dict() for c in self.children]
        return d


class TransparentEF(File):
    kind = "ef"

    def __init__(self, fid, size=None, data=b"", **kw):
        super().__init__(fid, **kw)
        data = bytes(data)
        self.size = len(data) if size is None else size
        if len(data) > self.size:
            raise ValueError(f"file {fid_hex(fid)}: data longer than size")
        self.data = bytearray(data) + bytearray(self.size - len(data))

    def to_dict(self):
        d = super().to_dict()
        d["size"] = self.size
        d["data"] = bytes(self.data).hex().upper()
        return d


class RecordEF(File):
    kind = "record"
    STRUCTURES = ("linear-fixed", "linear-variable", "cyclic")

    def __init__(self, fid, structure="linear-fixed", record_size=0,
                 max_records=0, records=(), **kw):
        super().__init__(fid, **kw)
        if structure not in self.STRUCTURES:
            raise ValueError(f"unknown record structure {structure}")
        self.structure = structure
        self.record_size = record_size
        self.max_records = max_records
        self.records = [bytearray(r) for r in records]

    def allocated(self):
        return self.record_size * self.max_records

    def to_dict(self):
        d = super().to_dict()
        d.update(structure=self.structure, record_size=self.record_size,
                 max_records=self.max_records,
                 records=[bytes(r).hex().upper() for r in self.records])
        return d


class KeyEF(File):
    """A file holding one RSA private key, used through MSE/PSO only.  Cards
    that take the key as a file body written with UPDATE BINARY keep that
    body in `data` (never readable)."""
    kind = "key"

    def __init__(self, fid, size=0, key=None, usage=("sign", "decrypt"),
                 key_ref=None, data=None, **kw):
        super().__init__(fid, **kw)
        self.size = size
        self.key = key
        self.usage = list(usage)
        self.key_ref = key_ref
        self.data = bytearray(data) if data is not None else None

    def to_dict(self):
        d = super().to_dict()
        d["size"] = self.size
        d["usage"] = list(self.usage)
        if self.key_ref is not None:
            d["key_ref"] = f"{self.key_ref:02X}"
        if self.data is not None:
            d["body"] = bytes(self.data).hex().upper()
        d["pem"] = self.key.export_key("PEM").decode() if self.key else None
        return d


class SecEF(TransparentEF):
    """Product-specific security data (PIN or key material), never readable."""
    kind = "sec"


def _fid(text):
    v = int(text, 16)
    if not 0 <= v <= 0xFFFF:
        raise ValueError(f"bad file identifier {text}")
    return v


def file_from_dict(d):
    kind = d.get("type", "ef")
    common = dict(acl=d.get("acl"), lcs=d.get("lcs", OPERATIONAL),
                  sfi=d.get("sfi"))
    fid = _fid(d["fid"])
    if kind == "df":
        f = DF(fid, name=bytes.fromhex(d.get("name", "")),
               size=int(d.get("size", 0)), **common)
        for c in d.get("children", []):
            f.add(file_from_dict(c))
        return f
    if kind in ("ef", "sec"):
        cls = TransparentEF if kind == "ef" else SecEF
        return cls(fid, size=d.get("size"), data=bytes.fromhex(d.get("data", "")),
                   **common)
    if kind == "record":
        return RecordEF(fid, structure=d.get("structure", "linear-fixed"),
                        record_size=int(d.get("record_size", 0)),
                        max_records=int(d.get("max_records", 0)),
                        records=[bytes.fromhex(r) for r in d.get("records", [])],
                        **common)
    if kind == "key":
        pem = d.get("pem")
        key = RSA.import_key(pem) if pem else None
        ref = d.get("key_ref")
        body = d.get("body")
        return KeyEF(fid, size=int(d.get("size", 0)), key=key,
                     usage=d.get("usage", ["sign", "decrypt"]),
                     key_ref=int(ref, 16) if ref else None,
                     data=bytes.fromhex(body) if body is not None else None, **common)
    raise ValueError(f"unknown file type {kind}")


def find_by_path(mf, path):
    """path: list of identifiers from the MF (3F00 first) or below it."""
    if path and path[0] == 0x3F00:
        path = path[1:]
    node = mf
    for fid in path:
        if not isinstance(node, DF):
            raise CardError(SW_NOT_FOUND)
        node = node.child(fid)
        if node is None:
            raise CardError(SW_NOT_FOUND)
    return node


def split_fids(data):
    if len(data) % 2:
        raise CardError(SW_WRONG_DATA)
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
