// base.h: the whole public interface of the zolvi.base library.
#ifndef ZOLVI_BASE_H
#define ZOLVI_BASE_H

#include "zolvi/base/Archive.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Condition.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/File.h"
#include "zolvi/base/MemoryPool.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/Random.h"
#include "zolvi/base/ReadWriteLock.h"
#include "zolvi/base/ref_ptr.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/StepThread.h"
#include "zolvi/base/StringUtils.h"
#include "zolvi/base/System.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadAnnotations.h"
#include "zolvi/base/Time.h"
#include "zolvi/base/Types.h"
#include "zolvi/base/User.h"
#include "zolvi/base/Uuid.h"

#endif  // ZOLVI_BASE_H
