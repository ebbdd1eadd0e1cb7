// Job client: raises events and pending causes on a running job. The client
// is itself an event: arguments appended with operator<< travel with the
// next setPendingCauseAndEvent.
//
// The local platform writes one line per raised event to the job events file
// "JobEvents_<job id>.txt" in the job results directory; the line format is
// in docs/settings-application.md ("Job events"). Nothing here throws.
#pragma once

#include <string>

#include "interfaces/EvEvent.h"

class KYJobClient : public EvEvent {
 public:
  KYJobClient() = default;
  ~KYJobClient() override = default;
  KYJobClient(const KYJobClient&) = delete;
  KYJobClient& operator=(const KYJobClient&) = delete;

  // Attaches to job `jobId` through management server `serverHostName`.
  // False when the host name is empty, no job results directory is
  // configured, or section "JobClient" sets "nFailInit" (fault injection).
  bool init(std::string const& serverHostName, long long jobId, int platformType, bool flag, char const* text);
  bool isInitialised() const { return initialised_; }

  // Sets the job's pending cause and raises event `eventCode` with the
  // arguments appended so far (which are then cleared). Returns 0; -1 when
  // the client is not initialised (nothing is written) or the line cannot be
  // written.
  int setPendingCauseAndEvent(unsigned int eventCode, int severity, int category, bool notify, int messageType,
                              bool alert, int alertColourLevel, int pendingCauseFlags1, int pendingCauseFlags2,
                              int pendingCauseFlags3);

  // The job events file of `jobId` ("" when no job results directory is set).
  static std::string EventsFilePath(long long jobId);

 private:
  bool initialised_ = false;
  std::string serverHostName_;
  long long jobId_ = 0;
};
