// Which of the plug-in's readers a job drives. Its own header so the job's
// description can name a reader without the loader that creates one.
#pragma once

namespace dmhost {

enum class ReaderKind { kExtent, kFileCollection, kFileLevel };

}  // namespace dmhost
