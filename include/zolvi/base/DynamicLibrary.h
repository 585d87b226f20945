/// \file
/// \brief Shared modules loaded by a short name, and their symbols.

/// \class zolvi::base::DynamicLibrary
/// \brief Shared modules loaded by a short name, and their symbols.
///
/// DynamicLibrary::Load(name, unload) tries these file names in order and
/// keeps the first that the system's loader accepts (P and S are
/// System::DSOPrefix() and System::DSOSuffix(): "lib" and ".so" on Linux, ""
/// and ".dll" on Windows; + joins texts with nothing between them):
///
///   1. name
///   2. P + name + S
///   3. for each directory D of the search list, in the order added:
///      D + name, then D + P + name + S
///
/// The name is not inspected: one that carries a suffix or a directory is
/// tried as given first and then decorated all the same. A candidate without
/// a "/" is looked up by the system's loader in its own places
/// (LD_LIBRARY_PATH, the run path of the program, the system directories);
/// the current directory is not one of them, so use "./name" for that. An
/// empty candidate is skipped (the empty name loads no module of its own).
/// Modules are loaded with all their symbols resolved at once and made
/// available to modules loaded later.
///
/// The search list is process-wide: AddSearchPath appends a directory (with a
/// "/" appended when it lacks one; the empty text becomes "/") unless the same
/// text is already listed. Entries are never removed, and they apply to every
/// later Load, not to modules already loaded.
///
/// Failures are silent: Load answers null when no candidate loads, and
/// getProcAddress null when the symbol is missing; nothing is logged. The
/// calling thread's Error (Error.h) says why all the same (success leaves it
/// as it was):
///
///   | failure                                  | code      | Error::LastMessage()                 |
///   |------------------------------------------|-----------|--------------------------------------|
///   | no candidate file exists                 | ENOENT    | "WARN: Could not load module \<name\>. |
///   |                                          |           | No such file or directory"           |
///   | a candidate file exists but does not     | ENOEXEC   | "WARN: Could not load module \<name\>. |
///   |   load (no module, a missing dependency, |           | " and the loader's text for the      |
///   |   an unresolved symbol)                  |           | first such file                      |
///   | memory exhausted: the search stops, and  | ENOMEM    | "WARN: Could not load module. Out of |
///   |   this one is logged                     |           | memory"                              |
///   | called after the library shut down       | ESHUTDOWN | "WARN: Could not load module. The    |
///   |                                          |           | library has shut down"               |
///   | symbol not exported                      | ENOENT    | "WARN: Could not find symbol         |
///   |                                          |           | \<symbol\> in module \<name\>"           |
///   | empty symbol name                        | EINVAL    | the same sentence                    |
///
/// Unloading: with unload false, the module stays loaded until the library
/// itself shuts down at process exit, whatever happens to the object, and
/// addresses taken from it stay valid. With unload true, the module is
/// unloaded (as far as the system's loader counts no other use of it) when
/// the last copy of the object goes.
///
/// Copies: copying writes Referenced's warning; the copies share the module,
/// which is unloaded (with unload true) by the last of them.
///
/// Thread safety: Load and AddSearchPath may be called from any thread; they
/// serialise on one process-wide lock, which Load holds for its whole search
/// (loads run one at a time). The lock may be re-entered by the thread that
/// holds it, so a module's own initialisation code, run by Load on the
/// loading thread, may itself call Load and AddSearchPath; code that hands
/// such a call to another thread and waits for it would wait for ever.
/// Calls made while the process exits, after the library has shut down (from
/// a module's own teardown, say), do nothing: Load answers null.
/// getProcAddress, getHandle and getName take no lock and may be called from
/// any number of threads at once.
#ifndef ZOLVI_BASE_DYNAMICLIBRARY_H
#define ZOLVI_BASE_DYNAMICLIBRARY_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class ModuleHolder;
}

class ZOLVI_BASE_EXPORT DynamicLibrary : public Referenced {
  public:
    /// Loads the module `name` (see the candidate order above) and returns
    /// the new object with a reference count of 0 (take it into a ref_ptr),
    /// or null when no candidate loads. Blocks for the loads, including the
    /// module's own initialisation code, and while another thread loads.
    static DynamicLibrary* Load(const std::string& name, bool unload);

    /// Appends `path` to the process-wide search list, with "/" appended when
    /// it does not end in one, unless the resulting text is listed already.
    /// When memory runs out the list stays as it was, after "WARN: Could not
    /// add search path. Out of memory" (ENOMEM); after the library shut down
    /// nothing is added (ESHUTDOWN, no line).
    static void AddSearchPath(const std::string& path);

    ///@{
    /// Write Referenced's warning and share `other`'s module.
    DynamicLibrary(const DynamicLibrary& other);
    DynamicLibrary& operator=(const DynamicLibrary& other);
    ///@}

    /// The address of `symbol` in the module, or null when it does not export
    /// it (nothing is logged).
    void* getProcAddress(const std::string& symbol);

    /// The runtime's handle of the module (an apr_dso_handle_t*).
    void* const& getHandle() const;

    /// The name exactly as passed to Load (not the file name that loaded).
    const std::string& getName() const;

  protected:
    ///@{
    /// Does the search of Load; the handle stays null when nothing loaded.
    DynamicLibrary(const std::string& name, bool unload);
    ~DynamicLibrary() override;
    ///@}

  private:
    std::shared_ptr<detail::ModuleHolder> _module;
    void* _handle;
    std::string _name;
    bool _unload;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_DYNAMICLIBRARY_H
