// Control of the test PC/SC library from an in-process test: one script
// line at a time (the same lines a file named by VRN_FAKE_PCSC_SCRIPT
// holds), and the log of the calls it saw.
//
//   reset                       forget readers, cards, faults and the log
//   reader NAME                 a reader appears (the rest of the line is its name)
//   unplug NAME                 it goes away
//   card N ATRHEX [t0|t1]       a card in reader N (0 = first); default t1
//   eject N                     the card leaves reader N
//                               (both count a card event, reported in the
//                               upper 16 bits of the event state)
//   features N HEX              answer to the pin-pad feature query of reader N
//   control N HEX               answer to any other control code of reader N
//   simcard N PORT [t0|t1]      reader N holds the card simulator's card that
//                               connects to PORT (see terminal/sim_terminal.h);
//                               default t0
//   keypad N FILE               reader N has a keypad typing the entries of
//                               FILE: its verify and modify features (from
//                               its feature list) put them into the command
//                               and send it to the card
//   respond HEX                 next answer of SCardTransmit (queued; default 9000)
//   status-state VALUE          state word SCardStatus reports (default 0x34)
//   attr ID HEX                 attribute value for SCardGetAttrib
//   fail FUNCTION CODE [COUNT [AFTER]]
//                               after AFTER calls, the next COUNT (0: all) return CODE
//   throw FUNCTION              the next call throws
//   hold SCardGetStatusChange   status queries wait until SCardCancel on their
//                               context (then SCARD_E_CANCELLED), whatever
//                               their time-out; 10 s at most (SCARD_E_TIMEOUT)
//
// Log lines: "<function> <arguments>", APDUs and control data in hex.
#pragma once

extern "C" {
int FakePcscCommand(const char* line);
// The log so far, one call a line; valid until the next call into the library.
const char* FakePcscLog();
void FakePcscClearLog();
}
