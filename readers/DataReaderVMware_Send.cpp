// The file-level reader's sending: the file backup engine is driven over
// the collect file one listed entry at a time.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>

#include "interfaces/KyEvent.h"
#include "readers/DataReaderVMware.h"
#include "readers/NoThrow.h"

namespace {
// Sends the files named in a list file through the backup engine, one entry per turn of a loop.
// Each turn opens the next entry, polls for a stop, checks the entry, then sends header, data and
// an end-of-file message marked good or bad. A cursor holding the list's name and one open stream
// over the list are passed to every open. Engine failures and a stop end the run with -1. The
// remaining functions log about a message header, delete a list file and poll the stop event.
constexpr char kSendName[] = "DataReaderVMware::SendFiles";
}  // namespace

int DataReaderVMware::SendFiles(char const* collectFileName) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::SendFiles", [&]() -> int {
    if (!collectFileName) {
      KYlog(m_pLogDef, 1, "%s: Passed in collect file name is NULL.", kSendName);
      return -1;
    }
    // The cursor's field holds 1023 characters and a NUL; a longer name is
    // refused rather than cut to a file that is not the list.
    std::unique_ptr<subclientFiles> cursor(new (std::nothrow) subclientFiles());
    size_t length = std::strlen(collectFileName);
    if (!cursor || length >= sizeof(cursor->sCollectFile)) {
      KYlog(m_pLogDef, 1, "%s: Collect file name of %zu bytes does not fit the file list cursor; refused.", kSendName,
            length);
      return -1;
    }
    // The extra byte is the terminating NUL: a name of 1023 characters copies 1024 bytes and just
    // fills the field, while 1024 characters were refused above.
    std::memcpy(cursor->sCollectFile, collectFileName, length + 1);
    KYlog(m_pLogDef, 3, "%s: collect File: [%s]. Total number of files to be sent: [%d].", kSendName, collectFileName,
          countLines(collectFileName));
    int listFd = OpenCollectFileToRead(collectFileName);
    if (listFd < 0) {
      KYlog(m_pLogDef, 1, "%s: Failed to open collect file.", kSendName);
      return -1;
    }
    // Declared before the stream that reads through it, so it is destroyed after that stream.
    // Every return from here on closes the descriptor through it.
    __gnu_cxx::stdio_filebuf<char> listBuffer(listFd, std::ios::in | std::ios::binary);  // owns listFd
    std::istream list(&listBuffer);
    if (!m_pClBackup) {
      KYlog(m_pLogDef, 1, "%s: ClBackupW2kFile object is not initialized.", kSendName);
      return -1;
    }
    m_pClBackup->setErrorsTolerated(true);
    for (;;) {
      // Three outcomes: 0 means an entry is open, FAIL_BACKUP ends in -1, and another nonzero
      // value leaves the loop with success. FAIL_BACKUP has to be tested before the plain nonzero
      // test.
      int opened = m_pClBackup->OpenFilesForBackup(*cursor, list, 0, 0, "");
      if (opened == FAIL_BACKUP) {
        KYlog(m_pLogDef, 1, "%s: Open Files For Backup indicates FAIL_BACKUP.", kSendName);
        return -1;
      }
      if (opened != 0) break;
      // Polled before the header goes out, so a stop found here leaves no header without its
      // end-of-file message.
      if (isStopSignaled()) return -1;
      // An entry refused here has had nothing sent for it, so the loop moves on without an
      // end-of-file message.
      if (m_pClBackup->CheckFile(*cursor, 0) != 0) continue;
      if (m_pClBackup->SendHeader(0) == FAIL_BACKUP) {
        KYlog(m_pLogDef, 1, "%s: SendHeader indicates FAIL_BACKUP.", kSendName);
        return -1;
      }
      int read = m_pClBackup->ReadAndSendFileData(0LL);
      if (read == FAIL_BACKUP) {
        KYlog(m_pLogDef, 1, "%s: ReadAndSendFileData indicates FAIL_BACKUP.", kSendName);
        return -1;
      }
      // A result of 1 spoils one file, not the run: its end is marked bad and the next entry
      // follows, unless a stop is signaled.
      if (read == 1) {
        if (m_pClBackup->SendEndOfFileMessage(EOF_BAD) != 0) {
          KYlog(m_pLogDef, 1, "%s: returning after SendEndOfFileMessage(EOF_BAD).", kSendName);
          return -1;
        }
        // Cut short by a stop, even the list's last file is no success.
        if (isStopSignaled()) return -1;
      } else if (m_pClBackup->SendEndOfFileMessage(EOF_GOOD) != 0) {
        KYlog(m_pLogDef, 1, "%s: returning after SendEndOfFileMessage(EOF_GOOD).", kSendName);
        return -1;
      }
    }
    return 0;
  });
}

int DataReaderVMware::SendComponentRestoreMsgHdr(FSRSnapSrcPath const& /*request*/) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::SendComponentRestoreMsgHdr", [&]() -> int {
    if (m_pClBackup) {
      KYlog(m_pLogDef, 1, "%s: Sending dummy Component Restore Message header",
            "DataReaderVMware::SendComponentRestoreMsgHdr");
    } else {
      KYlog(m_pLogDef, 1, "%s: ClBackup reader is null.", "DataReaderVMware::SendComponentRestoreMsgHdr");
    }
    return 1;
  });
}

void DataReaderVMware::deleteFileWithListOfFile(std::string name) {
  if (name.empty()) return;
  if (::unlink(name.c_str()) == 0) {
    KYlog(m_pLogDef, 1, "%s: Successfully deleted Collect file [%s] containing list of files to restore.",
          "DataReaderVMware::deleteTmpCollectFile", name.c_str());
  } else if (errno != ENOENT) {
    // A list never written (its request failed before) is no failure to
    // delete it.
    KYlog(m_pLogDef, 1, "%s: Failed to delete Collect file [%s] containing list of files to restore.",
          "DataReaderVMware::deleteTmpCollectFile", name.c_str());
  }
}

// Polls m_pVMwareStopEvent, whereas the base's IsStopSignaled, different only in its first letter,
// polls m_pStopEvent. Without an event the answer is false.
bool DataReaderVMware::isStopSignaled() {
  if (m_pVMwareStopEvent && m_pVMwareStopEvent->Wait(0) == KyEvent::kSignaled) {
    KYlog(m_pLogDef, 1, "%s: Stop signaled by FsRestoreHead.", "DataReaderVMware::isStopSignaled");
    return true;
  }
  return false;
}
