#!/bin/sh
# The certificates of the dialog tests, made with openssl in the current
# folder: a CA, end-entity certificates it issued (each with the key usage
# named), a self-signed one, an expired one and one not valid yet. Each as
# <name>.pem, <name>.der and <name>.key; the key pairs' public keys as
# <name>.pub.der.
set -eu
cat > ca.cnf <<'CNF'
[ca]
default_ca = issuing
[issuing]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
: > index.txt
echo 1000 > serial
openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -days 365 -subj "/CN=Dialog Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out ca.pem 2>/dev/null
# issue NAME SUBJECT-CN KEY-USAGE START END
issue() {
  openssl req -newkey rsa:1024 -nodes -keyout "$1.key" -subj "/CN=$2" -addext "keyUsage=critical,$3" \
    -addext basicConstraints=CA:FALSE -out "$1.csr" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" -notext \
    -startdate "$4" -enddate "$5" 2>/dev/null
}
now=$(date -u +%Y%m%d%H%M%SZ)
issue alice "alice Example" digitalSignature "$now" 20991231000000Z
issue bob "Bob Example" nonRepudiation "$now" 20991231000000Z
issue carol "carol Example" digitalSignature,keyEncipherment "$now" 20991231000000Z
issue expired "expired Example" digitalSignature 20200101000000Z 20210101000000Z
issue future "future Example" digitalSignature 20980101000000Z 20991231000000Z
openssl req -x509 -newkey rsa:1024 -nodes -keyout self.key -days 30 -subj "/CN=self Example" \
  -addext basicConstraints=CA:FALSE -addext keyUsage=digitalSignature -out self.pem 2>/dev/null
for n in ca alice bob carol expired future self; do
  openssl x509 -in "$n.pem" -outform DER -out "$n.der"
  openssl pkey -in "$n.key" -pubout -outform DER -out "$n.pub.der"
done
