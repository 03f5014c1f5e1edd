/* A card library of the kind [Card Libraries] names, for tests: it drives the
 * bench's library card (tests/sim/cards/cardlib.json: an ISO 7816-4 card
 * holding a PKCS #15 application in 3F00/5015) through the module's
 * transport callback only. Plain C on the interface header alone.
 *
 * Test controls, read from the environment when the table is fetched or the
 * card initialised:
 *   VRN_TEST_CARDLIB_LOG      file the library appends its calls to
 *   VRN_TEST_CARDLIB_OMIT     entry numbers left out of the table ("9,14")
 *   VRN_TEST_CARDLIB_ATRLIST  the ATR patterns instead of the card's own
 *   VRN_TEST_CARDLIB_OVERLONG entry 1 fills its whole buffer without a NUL
 *                             and claims 1000 bytes more
 *   VRN_TEST_CARDLIB_INFO     "major,minor,manufacturer,model" card information
 *   VRN_TEST_CARDLIB_INIT_RV  what entry 2 answers (decimal) */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "p11/card/card_library_interface.h"

/* Exports the symbol even in a build that hides symbols by default, so that the loader can look
   GetFunctions up by name. */
#define EXPORT __attribute__((visibility("default")))

/* The signature slot that the build's signing step fills: the marker, one
 * 00, then 127 bytes FF. */
__attribute__((used, aligned(16), visibility("hidden"))) unsigned char SignedFileSlot[137] = {
    'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', ':', 0x00, [10 ... 136] = 0xFF};

/* The card's application folder: paths that do not start at the master
 * file lie in it. */
static const uint8_t kApplication[2] = {0x50, 0x15};
/* Answered by entry 1 unless VRN_TEST_CARDLIB_ATRLIST replaces it. kDefaultList in
   test_card_library.cpp holds the same text, so the two must change together. */
static const char kAtrList[] = "3B0A56524E4C4942------------;";

/* One per initialised card: Initialize allocates it and hands it out as the handle, the entries
   get it back, and Finalize frees it. The context goes back to transmit unchanged. */
typedef struct State {
  CardLibraryTransmit transmit;
  void* context;
  uint8_t protocol;
} State;

/* The file is opened for append and closed on each call, so a line is written out when the call
   returns and stays readable after the library is unloaded. Without a path in the environment
   nothing is logged. */
static void Log(const char* format, ...) {
  const char* path = getenv("VRN_TEST_CARDLIB_LOG");
  if (path == NULL || path[0] == '\0') return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(file, format, args);
  va_end(args);
  fputc('\n', file);
  fclose(file);
}

/* Runs when the loader maps the library: a refused library never logs it. */
__attribute__((constructor)) static void Loaded(void) { Log("load"); }

/* ---- APDUs ----------------------------------------------------------- */

#define MAX_ANSWER 1024

/* One exchange; the answer's data into out (up to *outLength), the status
 * word apart. Answers 61xx are fetched with GET RESPONSE, 6Cxx repeats the
 * command with the length the card asks for. le < 0: no Le. */
static CK_RV Apdu(State* s, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc, int le,
                  uint8_t* out, size_t* outLength, uint16_t* sw, uint32_t timeout) {
  /* Room for the largest short command: four header bytes, Lc, 255 data bytes and Le, 261 in all. */
  uint8_t command[5 + 255 + 1];
  uint8_t answer[MAX_ANSWER];
  size_t used = 0;
  /* Taken before *outLength is zeroed below. With no output buffer the capacity is 0 and answer
     data is dropped. */
  const size_t capacity = out != NULL && outLength != NULL ? *outLength : 0;
  if (lc > 255) return CKR_DATA_LEN_RANGE;
  if (outLength != NULL) *outLength = 0;
  size_t n = 0;
  command[n++] = 0x00;
  command[n++] = ins;
  command[n++] = p1;
  command[n++] = p2;
  if (lc > 0) {
    command[n++] = (uint8_t)lc;
    memcpy(command + n, data, lc);
    n += lc;
  }
  /* T=0 carries no Le after data. */
  int hasLe = 0;
  /* hasLe records whether the last byte of the command is an Le, which the 6Cxx branch below needs
     to know. */
  if (le >= 0 && (lc == 0 || s->protocol == 1)) {
    command[n++] = (uint8_t)le;
    hasLe = 1;
  }
  /* The bound ends the exchange with CKR_DEVICE_ERROR when a card keeps answering 61xx or 6Cxx. */
  for (int round = 0; round < 32; ++round) {
    DataBlob c = {(uint32_t)n, command};
    /* Rebuilt each round because count is the buffer size going in and the answer's length coming
       out. */
    DataBlob r = {sizeof answer, answer};
    CK_RV rv = s->transmit(s->context, &c, &r, timeout);
    if (rv != CKR_OK) return rv;
    /* The status word takes the last two bytes, so a shorter answer has none, and a count above
       the buffer would index past it. */
    if (r.count < 2 || r.count > sizeof answer) return CKR_DEVICE_ERROR;
    size_t got = r.count - 2;
    /* Data beyond the caller's capacity is dropped, while the exchange still runs on to its final
       status word. Data from several GET RESPONSE rounds is joined in out. */
    if (got > capacity - used) got = capacity - used;
    if (got > 0) memcpy(out + used, answer, got);
    used += got;
    uint8_t sw1 = answer[r.count - 2], sw2 = answer[r.count - 1];
    if (sw1 == 0x61) {
      /* 61 0A, for example, becomes 00 C0 00 00 0A: the second status byte is the number of bytes
         waiting and serves as Le. */
      uint8_t more[5] = {0x00, 0xC0, 0x00, 0x00, sw2};
      memcpy(command, more, sizeof more);
      n = sizeof more;
      hasLe = 1;
      continue;
    }
    if (sw1 == 0x6C) {
      /* 00 B0 00 00 F0 answered with 6C 08 is sent again as 00 B0 00 00 08. A command without Le
         gets one appended; hasLe is then set, so a further 6Cxx overwrites that byte and the
         command cannot outgrow its buffer. */
      if (hasLe)
        command[n - 1] = sw2;
      else
        command[n++] = sw2;
      hasLe = 1;
      continue;
    }
    *sw = (uint16_t)((sw1 << 8) | sw2);
    if (outLength != NULL) *outLength = used;
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

/* The low digit of 63Cx is the number of tries left: 63C2 is a wrong PIN, 63C0 a locked one.
   Statuses without a line of their own become CKR_DEVICE_ERROR. */
static CK_RV MapStatus(uint16_t sw) {
  if (sw == 0x9000) return CKR_OK;
  if ((sw & 0xFFF0) == 0x63C0) return (sw & 0x0F) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  if (sw == 0x6983) return CKR_PIN_LOCKED;
  if (sw == 0x6982) return CKR_USER_NOT_LOGGED_IN;
  if (sw == 0x6A80) return CKR_PIN_LEN_RANGE;
  return CKR_DEVICE_ERROR;
}

/* Selects the path; *size gets the file's size from the FCI (0 unknown). */
static CK_RV SelectPath(State* s, const CardPath* path, uint32_t* size) {
  uint8_t fids[2 + 32];
  size_t n = 0;
  /* A path is a chain of two-byte file identifiers, so its length must be even and not zero. At
     most 30 bytes plus the two of the application folder fit in fids. */
  if (path == NULL || path->path.data == NULL || path->path.count < 2 || path->path.count % 2 != 0 ||
      path->path.count > 30)
    return CKR_ARGUMENTS_BAD;
  const uint8_t* bytes = path->path.data;
  size_t count = path->path.count;
  /* Selection by path starts below the master file, so a leading 3F00 is cut off. 3F00 5015 4401
     and the relative path 4401 both send 5015 4401. */
  if (bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    count -= 2;
  } else {
    memcpy(fids, kApplication, sizeof kApplication);
    n = sizeof kApplication;
  }
  memcpy(fids + n, bytes, count);
  n += count;
  uint8_t fci[256];
  size_t fciLength = sizeof fci;
  uint16_t sw = 0;
  /* n is 0 only for the path 3F00 itself, which leaves nothing to select by path; the master file
     is then selected by its identifier. */
  CK_RV rv = n == 0 ? Apdu(s, 0xA4, 0x00, 0x00, (const uint8_t*)"\x3F\x00", 2, 0, fci, &fciLength, &sw, 500)
                    : Apdu(s, 0xA4, 0x08, 0x00, fids, n, 0, fci, &fciLength, &sw, 500);
  if (rv != CKR_OK) return rv;
  if (sw != 0x9000) return MapStatus(sw);
  if (size != NULL) {
    *size = 0;
    /* 6F L { tag len value }*: 80 holds an EF's size. */
    for (size_t i = 2; fciLength >= 2 && i + 2 <= fciLength;) {
      uint8_t tag = fci[i], len = fci[i + 1];
      /* An object that claims more bytes than the answer holds ends the scan, so the reads below
         stay within fciLength. */
      if (i + 2 + len > fciLength) break;
      if (tag == 0x80 && len == 2) *size = (uint32_t)((fci[i + 2] << 8) | fci[i + 3]);
      i += 2 + (size_t)len;
    }
  }
  return CKR_OK;
}

/* A reference of 0 counts as not set and becomes 01. */
static uint8_t PinReference(const PinRecord* pin) { return pin->reference != 0 ? pin->reference : 0x01; }

static CK_RV Verify(State* s, PinRecord* pin) {
  uint16_t sw = 0;
  /* Checked before Apdu copies the bytes, since length comes from the caller and pin is a fixed
     array. */
  if (pin->length > sizeof pin->pin) return CKR_PIN_LEN_RANGE;
  CK_RV rv = Apdu(s, 0x20, 0x00, PinReference(pin), pin->pin, pin->length, -1, NULL, NULL, &sw, 500);
  return rv != CKR_OK ? rv : MapStatus(sw);
}

/* A missing, unused or empty PIN record is no error: nothing is sent, and the card itself decides
   whether the next command is allowed. */
static CK_RV PresentPin(State* s, PinRecord* pin) {
  if (pin == NULL || pin->pinBit == 0 || pin->length == 0) return CKR_OK;
  return Verify(s, pin);
}

/* Bytes taken by count TLVs with one-byte tags, within n. */
static size_t TlvLength(const uint8_t* bytes, size_t n, uint32_t count) {
  /* For 30 02 AA BB 04 01 CC 00 00 and a count of 2 the result is 4 + 3 = 7, which leaves the
     trailing zeros out. An object cut off by n is not counted. */
  size_t at = 0;
  for (uint32_t i = 0; i < count && at + 2 <= n; ++i) {
    size_t len = bytes[at + 1], head = 2;
    /* Long lengths: 81 is followed by one length byte, 82 by two. 30 82 01 00 has a head of 4 and
       a length of 256, so it takes 260 bytes. */
    if (len == 0x81 && at + 3 <= n) {
      len = bytes[at + 2];
      head = 3;
    } else if (len == 0x82 && at + 4 <= n) {
      len = ((size_t)bytes[at + 2] << 8) | bytes[at + 3];
      head = 4;
    } else if (len >= 0x80) {
      /* Other long forms, and an 81 or 82 whose length bytes lie past n, end the count here. */
      break;
    }
    if (at + head + len > n) break;
    at += head + len;
  }
  return at;
}

/* ---- entries -------------------------------------------------------- */

static CK_RV GetAtrListEntry(char* text, uint32_t* length) {
  Log("GetAtrList");
  if (text == NULL || length == NULL) return CKR_ARGUMENTS_BAD;
  if (getenv("VRN_TEST_CARDLIB_OVERLONG") != NULL) {
    memset(text, '-', *length);
    *length += 1000;
    return CKR_OK;
  }
  const char* list = getenv("VRN_TEST_CARDLIB_ATRLIST");
  if (list == NULL) list = kAtrList;
  size_t n = strlen(list);
  /* The NUL needs room but is left out of the length returned: "3B9F96801FC0;" needs 14 bytes and
     reports 13. */
  if (n + 1 > *length) return CKR_BUFFER_TOO_SMALL;
  memcpy(text, list, n + 1);
  *length = (uint32_t)n;
  return CKR_OK;
}

/* Cuts the text to the field and writes no NUL, so a text that fills the field is unterminated.
   After a shorter one the rest of the field keeps what the caller put there. */
static void CopyField(char* field, size_t size, const char* text, size_t length) {
  memcpy(field, text, length < size ? length : size);
}

static CK_RV Initialize(const DataBlob* atr, const CardLibraryReaderInfo* reader, CardLibraryCardInfo* card,
                        CardLibraryHandle* handle) {
  Log("Initialize atr=%u protocol=%u max=%u", atr != NULL ? atr->count : 0,
      reader != NULL ? reader->protocol : 0, reader != NULL ? reader->maxTransfer : 0);
  const char* code = getenv("VRN_TEST_CARDLIB_INIT_RV");
  /* Any value set, 0 included, returns here before a State is allocated, so *handle keeps the
     caller's value. */
  if (code != NULL) return (CK_RV)strtoul(code, NULL, 10);
  if (reader == NULL || reader->transmit == NULL || card == NULL || handle == NULL) return CKR_ARGUMENTS_BAD;
  State* s = calloc(1, sizeof *s);
  if (s == NULL) return CKR_HOST_MEMORY;
  s->transmit = reader->transmit;
  s->context = reader->context;
  s->protocol = reader->protocol;
  const char* info = getenv("VRN_TEST_CARDLIB_INFO");
  if (info != NULL) {
    unsigned major = 0, minor = 0;
    int at = 0;
    /* %n does not count in sscanf's result and is stored only once the second comma has matched,
       so at > 0 proves that a manufacturer field follows. "2,10,Maker,Model" gives at = 5; "2,10"
       leaves it 0 and the card information untouched. */
    if (sscanf(info, "%u,%u,%n", &major, &minor, &at) >= 2 && at > 0) {
      const char* manufacturer = info + at;
      const char* comma = strchr(manufacturer, ',');
      size_t manufacturerLength = comma != NULL ? (size_t)(comma - manufacturer) : strlen(manufacturer);
      card->versionMajor = (uint8_t)major;
      card->versionMinor = (uint8_t)minor;
      CopyField(card->manufacturer, sizeof card->manufacturer, manufacturer, manufacturerLength);
      /* The model runs to the end of the string, further commas included. */
      if (comma != NULL) CopyField(card->model, sizeof card->model, comma + 1, strlen(comma + 1));
    }
  } else {
    card->versionMajor = 1;
    card->versionMinor = 20;
    CopyField(card->manufacturer, sizeof card->manufacturer, "Varnel test library", 19);
    CopyField(card->model, sizeof card->model, "Library card", 12);
  }
  *handle = s;
  return CKR_OK;
}

/* Also called with null after a failed Initialize; free accepts that, and the log line tells the
   two cases apart. */
static CK_RV Finalize(CardLibraryHandle handle) {
  Log("Finalize %s", handle != NULL ? "handle" : "null");
  free(handle);
  return CKR_OK;
}

static CK_RV SelectAid(CardLibraryHandle handle, const DataBlob* aid) {
  Log("SelectAid");
  State* s = handle;
  /* An application identifier has at most 16 bytes. */
  if (s == NULL || aid == NULL || aid->count > 16) return CKR_ARGUMENTS_BAD;
  uint16_t sw = 0;
  /* P2 0C asks for no file information, so neither Le nor a buffer is passed. */
  CK_RV rv = Apdu(s, 0xA4, 0x04, 0x0C, aid->data, aid->count, -1, NULL, NULL, &sw, 500);
  return rv != CKR_OK ? rv : MapStatus(sw);
}

static CK_RV Select(CardLibraryHandle handle, const CardPath* path) {
  Log("Select");
  return handle != NULL ? SelectPath(handle, path, NULL) : CKR_ARGUMENTS_BAD;
}

static CK_RV VerifyPin(CardLibraryHandle handle, PinRecord* pin) {
  Log("VerifyPin");
  /* A null record is an error here, unlike in PresentPin, because presenting the PIN is the whole
     purpose of the call. */
  return handle != NULL && pin != NULL ? Verify(handle, pin) : CKR_ARGUMENTS_BAD;
}

/* CHANGE REFERENCE DATA (24) or RESET RETRY COUNTER (2C): old || new. */
static CK_RV TwoPins(State* s, uint8_t ins, const PinRecord* first, const PinRecord* second) {
  uint8_t data[128];
  /* Two values of at most 64 bytes fill data exactly, so this check must come before the copies. */
  if (first->length > 64 || second->length > 64) return CKR_PIN_LEN_RANGE;
  memcpy(data, first->pin, first->length);
  memcpy(data + first->length, second->pin, second->length);
  uint16_t sw = 0;
  /* The reference comes from the second record: when unlocking, the command names the PIN being
     reset and not the PUK. */
  CK_RV rv = Apdu(s, ins, 0x00, PinReference(second), data, first->length + second->length, -1, NULL, NULL,
                  &sw, 500);
  memset(data, 0, sizeof data);
  return rv != CKR_OK ? rv : MapStatus(sw);
}

static CK_RV ChangePin(CardLibraryHandle handle, PinRecord* oldPin, PinRecord* newPin) {
  Log("ChangePin");
  if (handle == NULL || oldPin == NULL || newPin == NULL) return CKR_ARGUMENTS_BAD;
  return TwoPins(handle, 0x24, oldPin, newPin);
}

static CK_RV UnlockPin(CardLibraryHandle handle, PinRecord* puk, PinRecord* newPin) {
  Log("UnlockPin");
  if (handle == NULL || puk == NULL || newPin == NULL) return CKR_ARGUMENTS_BAD;
  return TwoPins(handle, 0x2C, puk, newPin);
}

/* Presents the PIN, selects the file and reads from path->index up to the file's end, path->length
   or the caller's capacity, whichever comes first. A file whose size the card does not report
   gives 0 bytes and CKR_OK. */
static CK_RV Read(CardLibraryHandle handle, const CardPath* path, DataBlob* data, PinRecord* pin,
                  uint32_t tlvCount) {
  Log("Read");
  State* s = handle;
  if (s == NULL || data == NULL || (data->count > 0 && data->data == NULL)) return CKR_ARGUMENTS_BAD;
  /* count is the capacity going in and the bytes read coming out. It is zeroed at once, so a
     failure does not report partial data. */
  const uint32_t capacity = data->count;
  data->count = 0;
  CK_RV rv = PresentPin(s, pin);
  if (rv != CKR_OK) return rv;
  uint32_t size = 0;
  /* Selected after the PIN, directly before the reads, because READ BINARY works on the currently
     selected file. path may be dereferenced below only because SelectPath has refused a null one. */
  rv = SelectPath(s, path, &size);
  if (rv != CKR_OK) return rv;
  uint32_t start = path->index;
  /* An index at or past the end gives 0 instead of wrapping around. With size 16, index 4, length
     0 and capacity 8, want is 12 and is then cut to 8. */
  uint32_t want = size > start ? size - start : 0;
  if (path->length > 0 && path->length < want) want = path->length;
  if (want > capacity) want = capacity;
  uint32_t done = 0;
  while (done < want) {
    uint32_t offset = start + done;
    /* The offset has 15 bits; the top bit of P1 would turn it into a short file identifier. */
    if (offset > 0x7FFF) return CKR_DEVICE_ERROR;
    /* At most 240 bytes a time, so 500 bytes are read as 240, 240 and 20. Le stays between 1 and
       240 and never becomes 00, which would ask for 256. */
    uint32_t chunk = want - done < 0xF0 ? want - done : 0xF0;
    size_t got = chunk;
    uint16_t sw = 0;
    rv = Apdu(s, 0xB0, (uint8_t)(offset >> 8), (uint8_t)offset, NULL, 0, (int)chunk, data->data + done, &got,
              &sw, 500);
    if (rv != CKR_OK) return rv;
    if (sw != 0x9000) return MapStatus(sw);
    /* Success without data would otherwise repeat the same read forever. */
    if (got == 0) break;
    done += (uint32_t)got;
  }
  /* With a TLV count, only that many whole objects are reported, though more bytes may have been
     stored. */
  data->count = tlvCount > 0 ? (uint32_t)TlvLength(data->data, done, tlvCount) : done;
  return CKR_OK;
}

static CK_RV Write(CardLibraryHandle handle, const CardPath* path, const DataBlob* data, PinRecord* pin) {
  Log("Write");
  State* s = handle;
  if (s == NULL || data == NULL || (data->count > 0 && data->data == NULL)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = PresentPin(s, pin);
  if (rv == CKR_OK) rv = SelectPath(s, path, NULL);
  /* Empty data still presents the PIN and selects the file but sends no update. The first failing
     chunk ends the loop; chunks before it stay written on the card. */
  for (uint32_t done = 0; rv == CKR_OK && done < data->count;) {
    uint32_t offset = path->index + done;
    uint32_t chunk = data->count - done < 0xF0 ? data->count - done : 0xF0;
    uint16_t sw = 0;
    if (offset > 0x7FFF) return CKR_DATA_LEN_RANGE;
    rv = Apdu(s, 0xD6, (uint8_t)(offset >> 8), (uint8_t)offset, data->data + done, chunk, -1, NULL, NULL, &sw,
              500);
    if (rv == CKR_OK) rv = MapStatus(sw);
    done += chunk;
  }
  return rv;
}

/* MSE SET for the key (its file in the folder just selected), then PSO. */
static CK_RV PrivateKeyOperation(State* s, uint8_t template, CK_MECHANISM_TYPE mechanism, const CardPath* key,
                                 PinRecord* pin, const uint8_t* in, size_t inLength, DataBlob* out) {
  uint8_t algorithm;
  if (mechanism == CKM_RSA_PKCS)
    algorithm = 0x02;
  else if (mechanism == CKM_RSA_X_509)
    algorithm = 0x00;
  else
    return CKR_MECHANISM_INVALID;
  /* The path needs two bytes for the key's file identifier taken below; null data is left for
     SelectPath to refuse. */
  if (key == NULL || key->path.count < 2 || out == NULL || out->data == NULL) return CKR_ARGUMENTS_BAD;
  CK_RV rv = PresentPin(s, pin);
  if (rv == CKR_OK) rv = SelectPath(s, key, NULL);
  if (rv != CKR_OK) return rv;
  /* For a path ending in 4B01 and CKM_RSA_PKCS the template data is 80 01 02 81 02 4B 01: the
     algorithm reference, then the key's file. */
  const uint8_t* fid = key->path.data + key->path.count - 2;
  uint8_t mse[] = {0x80, 0x01, algorithm, 0x81, 0x02, fid[0], fid[1]};
  uint16_t sw = 0;
  rv = Apdu(s, 0x22, 0x41, template, mse, sizeof mse, -1, NULL, NULL, &sw, 500);
  if (rv != CKR_OK) return rv;
  if (sw != 0x9000) return MapStatus(sw);
  size_t got = out->count;
  /* The template also picks the operation: B6 computes a signature (9E 9A), B8 deciphers (80 86).
     Both get a longer timeout than the other commands, since the card does its private key
     computation here. */
  rv = template == 0xB6 ? Apdu(s, 0x2A, 0x9E, 0x9A, in, inLength, 0, out->data, &got, &sw, 3000)
                        : Apdu(s, 0x2A, 0x80, 0x86, in, inLength, 0, out->data, &got, &sw, 3000);
  if (rv != CKR_OK) return rv;
  if (sw != 0x9000) return MapStatus(sw);
  /* Set only on success; until then out->count still holds the caller's capacity. */
  out->count = (uint32_t)got;
  return CKR_OK;
}

static CK_RV Decrypt(CardLibraryHandle handle, CK_MECHANISM_TYPE mechanism, const CardPath* key,
                     PinRecord* pin, const DataBlob* in, DataBlob* out) {
  Log("Decrypt");
  uint8_t block[256];
  if (handle == NULL || in == NULL || in->count + 1 > sizeof block || in->count + 1 > 255)
    return CKR_DATA_LEN_RANGE;
  /* The padding indicator byte that goes before a cryptogram, so 128 bytes of ciphertext are sent
     as 129. */
  block[0] = 0x00;
  memcpy(block + 1, in->data, in->count);
  return PrivateKeyOperation(handle, 0xB8, mechanism, key, pin, block, in->count + 1, out);
}

static CK_RV Sign(CardLibraryHandle handle, CK_MECHANISM_TYPE mechanism, const CardPath* key, PinRecord* pin,
                  const DataBlob* in, DataBlob* out) {
  Log("Sign");
  if (handle == NULL || in == NULL || in->count > 255) return CKR_DATA_LEN_RANGE;
  return PrivateKeyOperation(handle, 0xB6, mechanism, key, pin, in->data, in->count, out);
}

static CK_RV GetMechanismList(CardLibraryHandle handle, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  Log("GetMechanismList");
  (void)handle;
  if (count == NULL) return CKR_ARGUMENTS_BAD;
  /* A null list only asks for the number of mechanisms, as usual in PKCS #11. */
  if (list != NULL) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = CKM_RSA_PKCS;
  }
  *count = 1;
  return CKR_OK;
}

static CK_RV GetMechanismInfo(CardLibraryHandle handle, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  Log("GetMechanismInfo");
  (void)handle;
  if (info == NULL) return CKR_ARGUMENTS_BAD;
  if (type != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = 1024;
  info->ulMaxKeySize = 1024;
  info->flags = CKF_HW | CKF_SIGN | CKF_DECRYPT;
  return CKR_OK;
}

/* The numbers are those used in VRN_TEST_CARDLIB_OMIT. Numbers without a case, such as 12 and 13,
   change nothing. */
static void Omit(CardLibraryFunctions* f, long entry) {
  switch (entry) {
    case 1:
      f->getAtrList = NULL;
      break;
    case 2:
      f->initialize = NULL;
      break;
    case 3:
      f->finalize = NULL;
      break;
    case 4:
      f->selectAid = NULL;
      break;
    case 5:
      f->verifyPin = NULL;
      break;
    case 6:
      f->changePin = NULL;
      break;
    case 7:
      f->unlockPin = NULL;
      break;
    case 8:
      f->read = NULL;
      break;
    case 9:
      f->write = NULL;
      break;
    case 10:
      f->decrypt = NULL;
      break;
    case 11:
      f->sign = NULL;
      break;
    case 14:
      f->select = NULL;
      break;
    case 15:
      f->getMechanismList = NULL;
      break;
    case 16:
      f->getMechanismInfo = NULL;
      break;
    default:
      break;
  }
}

/* Fills the whole table first and then clears the omitted entries. The environment is read on each
   call, so a test can change the table between two loads. */
EXPORT CK_RV GetFunctions(CardLibraryFunctions* functions) {
  Log("GetFunctions");
  if (functions == NULL) return CKR_ARGUMENTS_BAD;
  functions->getAtrList = GetAtrListEntry;
  functions->initialize = Initialize;
  functions->finalize = Finalize;
  functions->selectAid = SelectAid;
  functions->verifyPin = VerifyPin;
  functions->changePin = ChangePin;
  functions->unlockPin = UnlockPin;
  functions->read = Read;
  functions->write = Write;
  functions->decrypt = Decrypt;
  functions->sign = Sign;
  functions->select = Select;
  functions->getMechanismList = GetMechanismList;
  functions->getMechanismInfo = GetMechanismInfo;
  const char* omit = getenv("VRN_TEST_CARDLIB_OMIT");
  for (char* at = (char*)omit; at != NULL && *at != '\0';) {
    char* end = NULL;
    long entry = strtol(at, &end, 10);
    /* Stops at text that is not a number: "9,14" clears entries 9 and 14, while "9;14" clears only
       9. */
    if (end == at) break;
    Omit(functions, entry);
    at = *end == ',' ? end + 1 : end;
  }
  return CKR_OK;
}
