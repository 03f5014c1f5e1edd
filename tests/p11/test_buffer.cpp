/*
 * Checks a byte buffer's contents, length and capacity after each operation, and the codes of
 * refused calls. Most tests fill it from kFive, apply an operation and compare a copy of the live
 * bytes. The rule running through them is that bytes between length and capacity are zero, so
 * growing the length never brings old data back. Refused calls must leave the contents as they
 * were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "p11/buffer.h"

namespace {

// Copies only up to the length, so old bytes beyond it go unnoticed here; TailIsZero looks at
// those.
std::vector<unsigned char> Bytes(const CBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// Every byte between the length and the capacity is zero.
bool TailIsZero(const CBuffer& b) {
  for (size_t i = b.GetLength(); i < b.GetCapacity(); ++i) {
    if (b.GetData()[i] != 0) return false;
  }
  return true;
}

const unsigned char kFive[] = {1, 2, 3, 4, 5};

TEST(Buffer, SetWithZeroBytesKeepsCapacityAllZero) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  ASSERT_EQ(b.Set(kFive, 0), CKR_OK);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetCapacity(), 5u);
  EXPECT_TRUE(TailIsZero(b));
}

TEST(Buffer, SetLengthShorterZeroesWhatWasCut) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  ASSERT_EQ(b.SetLength(2), CKR_OK);
  EXPECT_TRUE(TailIsZero(b));
  // Growing back within the capacity must show zeros where 3, 4 and 5 were.
  ASSERT_EQ(b.SetLength(5), CKR_OK);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 0, 0, 0}));
  ASSERT_EQ(b.SetLength(8), CKR_OK);  // beyond the capacity: grows with zeros
  EXPECT_EQ(b.GetCapacity(), 8u);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(Buffer, CopyOutExactFitAndOneShort) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  unsigned char out[5] = {};
  CK_ULONG length = 4;
  EXPECT_EQ(b.CopyOut(out, &length), CKR_BUFFER_TOO_SMALL);
  // On a short buffer the length stays at the caller's 4 and nothing is written; the needed size
  // is not reported.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(out[0], 0);
  length = 5;
  EXPECT_EQ(b.CopyOut(out, &length), CKR_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 5), Bytes(b));
  EXPECT_EQ(b.CopyOut(out, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Buffer, CopyOutExactNeedsTheSameLength) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  unsigned char out[6] = {};
  // More room than the 5 bytes held is also an error, unlike with CopyOut.
  EXPECT_EQ(b.CopyOutExact(out, 6), CKR_GENERAL_ERROR);
  EXPECT_EQ(b.CopyOutExact(out, 5), CKR_OK);
  EXPECT_EQ(out[4], 5);
}

TEST(Buffer, DropFront) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  // Dropping more than is held is refused as a whole, not cut down to 5.
  EXPECT_EQ(b.DropFront(6), CKR_DEVICE_ERROR);
  EXPECT_EQ(b.GetLength(), 5u);
  ASSERT_EQ(b.DropFront(2), CKR_OK);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{3, 4, 5}));
  EXPECT_TRUE(TailIsZero(b));
  ASSERT_EQ(b.DropFront(3), CKR_OK);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_TRUE(TailIsZero(b));
}

TEST(Buffer, PrependAndAppend) {
  CBuffer b;
  const unsigned char two[] = {1, 2};
  ASSERT_EQ(b.Set(two, 2), CKR_OK);
  ASSERT_EQ(b.Prepend(2, 0x00), CKR_OK);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0, 0, 1, 2}));
  ASSERT_EQ(b.Append(two, 2), CKR_OK);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0, 0, 1, 2, 1, 2}));
  EXPECT_EQ(b.GetCapacity(), 6u);  // exactly what was missing
  // Appending its own bytes survives the move of the block.
  ASSERT_EQ(b.Append(b.GetData() + 2, 2), CKR_OK);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0, 0, 1, 2, 1, 2, 1, 2}));
}

TEST(Buffer, AppendBufferAlwaysGrowsByTheLength) {
  CBuffer a, b;
  ASSERT_EQ(a.Reserve(16), CKR_OK);
  ASSERT_EQ(a.Set(kFive, 2), CKR_OK);
  ASSERT_EQ(b.Set(kFive + 2, 3), CKR_OK);
  // The 5 bytes would fit in the 16 reserved, yet the capacity grows by the length of b: 16 + 3 =
  // 19.
  ASSERT_EQ(a.AppendBuffer(b), CKR_OK);
  EXPECT_EQ(a.GetCapacity(), 19u);
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2, 3, 4, 5}));
  // Source and target are the same object, so its length before the call, 5, decides how much is
  // copied.
  ASSERT_EQ(a.AppendBuffer(a), CKR_OK);
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
}

TEST(Buffer, ByteAccessAndCompare) {
  CBuffer a, b;
  ASSERT_EQ(a.Set(kFive, 5), CKR_OK);
  EXPECT_EQ(a.GetByte(4), 5);
  // Reading past the end gives 0, which looks like a stored zero, while writing there is an error.
  EXPECT_EQ(a.GetByte(5), 0);
  EXPECT_EQ(a.SetByte(5, 9), CKR_DEVICE_ERROR);
  ASSERT_EQ(b.SetFrom(a), CKR_OK);
  EXPECT_EQ(a.Compare(b), 0);
  ASSERT_EQ(b.SetByte(0, 9), CKR_OK);
  EXPECT_NE(a.Compare(b), 0);
  ASSERT_EQ(b.SetLength(4), CKR_OK);
  EXPECT_NE(a.Compare(b), 0);
}

TEST(Buffer, SetCapacityLowersOnlyTheFieldAndGrowsAbove) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  // A capacity below the length cuts the length too, from 5 to 3. Raising it to 10 afterwards must
  // not bring 4 and 5 back.
  ASSERT_EQ(b.SetCapacity(3), CKR_OK);
  EXPECT_EQ(b.GetCapacity(), 3u);
  EXPECT_EQ(b.GetLength(), 3u);
  ASSERT_EQ(b.SetCapacity(10), CKR_OK);
  EXPECT_EQ(b.GetCapacity(), 10u);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_TRUE(TailIsZero(b));
}

TEST(Buffer, ClearAndReserve) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  b.Clear();
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetCapacity(), 5u);
  EXPECT_TRUE(TailIsZero(b));
  // Reserve raises the capacity only; the length stays 0.
  ASSERT_EQ(b.Reserve(7), CKR_OK);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetCapacity(), 7u);
}

TEST(Buffer, NullSourceWithLengthIsRefused) {
  CBuffer b;
  EXPECT_EQ(b.Set(nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(b.Append(nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(b.GetLength(), 0u);
  // A null source is fine when there is nothing to copy.
  EXPECT_EQ(b.Set(nullptr, 0), CKR_OK);
}

TEST(Buffer, ImpossibleGrowthKeepsTheContents) {
  CBuffer b;
  ASSERT_EQ(b.Set(kFive, 5), CKR_OK);
  // The largest size_t added to the 5 bytes held would wrap round to 4, so an unchecked sum would
  // look like a small request that fits.
  EXPECT_EQ(b.Grow(static_cast<size_t>(-1)), CKR_HOST_MEMORY);
  // This size doesn't wrap but can't be allocated; the old block must survive the failure.
  EXPECT_EQ(b.SetLength(static_cast<size_t>(1) << 62), CKR_HOST_MEMORY);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>(kFive, kFive + 5)));
  EXPECT_EQ(b.GetCapacity(), 5u);
}

}  // namespace
