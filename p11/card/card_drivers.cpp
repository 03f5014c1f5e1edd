/*
 * Keeps the driver tables as compile-time constants and hands them out as read-only views, so
 * readers need no lock for them. A pattern search walks the match order and turns each id into a
 * family row by direct indexing, which ties a row's position to its enum value. Configured names
 * take another route: their table pairs a prefix directly with a function and never passes through
 * a family id. The pattern text itself is copied out by a size-then-fill call that works for any
 * terminated list.
 */
#include "p11/card/card_drivers.h"

#include <cstring>
#include <iterator>

#include "p11/card/card.h"
#include "p11/card/drivers/card_bull.h"
#include "p11/card/drivers/card_cryptoflex.h"
#include "p11/card/drivers/card_egate.h"
#include "p11/card/drivers/card_gemplus.h"
#include "p11/card/drivers/card_passport.h"
#include "p11/card/drivers/card_proton.h"
#include "p11/card/drivers/card_setec.h"
#include "p11/card/drivers/card_siemens.h"
#include "p11/card/drivers/card_snd.h"

namespace {

// Each driver puts its Create here when it lands.
constexpr CardFamily kFamilies[] = {
    {CardFamilyId::kSetCos, "SetCOS",
     "3B1F11806A80--464953455394--F-07----;3B6E00000067214346495345125266FF----;"
     "3B9F94401E00671-4346495345105266FF81----;3B9F9-801FC-0068----050-4649534531C80-------;",
     &CCardSetec::Create},
    {CardFamilyId::kCardOs, "CardOS", "3BF2-800--C1--31FE5-C80---", &CCardSiemens::Create},
    {CardFamilyId::kPrismaEp, "Prisma EP", "3B670000A52040101F----", &CCardProton::Create},
    {CardFamilyId::kTbc80, "TBC80", "3B680000432000CF0C7A----", &CCardBull::Create},
    {CardFamilyId::kCryptoflex, "Cryptoflex", "3B951840FF620-0-010-", &CCardCryptoflex::Create},
    {CardFamilyId::kEgate, "Axalto eGate", "3B951840FF620-0-0-0-", &CCardEgate::Create},
    {CardFamilyId::kGpk, "GPK", "3BA70040188065A209010352;3B7D9-000080318065B083------83009000",
     &CCardGemplus::Create},
    {CardFamilyId::kPassport, "ePassport", "3BF59100FF918171FE4000420001------", &CCardPassport::Create},
    {CardFamilyId::kCosmopolIc, "CosmopolIC",
     "806952D904000000000106829000;806952D90400000000010A829000;3B1E96806977E303--------010A829000",
     &CCardSND::Create},
};

// The eGate pattern covers Cryptoflex's, and eGate comes first.
constexpr CardFamilyId kMatchOrder[] = {
    CardFamilyId::kCosmopolIc, CardFamilyId::kPassport, CardFamilyId::kGpk,
    CardFamilyId::kPrismaEp,   CardFamilyId::kTbc80,    CardFamilyId::kEgate,
    CardFamilyId::kCryptoflex, CardFamilyId::kCardOs,   CardFamilyId::kSetCos,
};

// Longer prefixes of one family stand before the shorter ones.
constexpr CardConfigName kConfigNames[] = {
    {"Setec SetCOS 34", &CCardSetec34::Make},
    {"Setec SetCOS 43", &CCardSetec43::Make},
    {"Setec SetCOS 44", &CCardSetec44::Make},
    {"Setec SetCOS 50", &CCardSetec50::Make},
    {"Setec SetCOS", &CCardSetec::CreateGeneric},
    {"Siemens CardOS", &CCardSiemens::Create},
    {"SchlumbergerSema Prisma", &CCardProton::Create},
    {"Cryptoflex", &CCardCryptoflex::Create},
    {"Egate", &CCardEgate::Create},
    {"Bull TBC80", &CCardBull::Create},
    {"Gemplus GPK", &CCardGemplus::Make},
    {"GemXpresso", &CCardGemXpresso::Make},
    {"Passport", &CCardPassport::Create},
    {"SND", &CCardSND::Create},
};

// Evaluated by the compiler, so a row inserted out of enum order stops the build instead of making
// a lookup return another family's driver.
constexpr bool FamiliesInIdOrder() {
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    if (static_cast<size_t>(kFamilies[i].id) != i) return false;
  }
  return true;
}
static_assert(FamiliesInIdOrder());
// A new family needs a place in the match order as well as a row; adding just one of the two
// breaks the build here.
static_assert(std::size(kMatchOrder) == std::size(kFamilies));

}  // namespace

// The views point at static storage and stay valid for the life of the module.
std::span<const CardFamily> CardFamilies() { return kFamilies; }
std::span<const CardFamilyId> CardFamilyMatchOrder() { return kMatchOrder; }
// The id is the index, with no range check: kGpk has the value 6 and picks the seventh row. Pass
// declared enumerators only.
const CardFamily& CardFamilyOf(CardFamilyId id) { return kFamilies[static_cast<size_t>(id)]; }
std::span<const CardConfigName> CardConfigNames() { return kConfigNames; }

CK_RV CardGetAtrList(const char* list, char* buffer, size_t* size) {
  if (list == nullptr || size == nullptr) return CKR_ARGUMENTS_BAD;
  // The size includes the NUL: the 22 characters of the Prisma EP pattern need 23, and callers
  // subtract one to get the text length.
  const size_t needed = std::strlen(list) + 1;
  // The incoming size is not read on this path, so a caller may leave it at zero.
  if (buffer == nullptr) {
    *size = needed;
    return CKR_OK;
  }
  // Checked before anything is written, so a short buffer stays untouched and the list is never
  // cut in the middle of a pattern.
  if (*size < needed) {
    *size = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, list, needed);
  *size = needed;
  return CKR_OK;
}
