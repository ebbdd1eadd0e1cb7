// The job client of a restore-type job (the readers' jobs).
#pragma once

#include "interfaces/KYJobClient.h"

class KYRstJobClient : public KYJobClient {
 public:
  KYRstJobClient() = default;
};
