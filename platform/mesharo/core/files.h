// File and path helpers of the library. Paths are wide strings that may use '/' or '\' as
// separators (the system builds paths with backslashes); the helpers normalise to '/' before
// calling the operating system and encode names as UTF-8. Path-splitting helpers are pure string
// functions and keep the separators they were given. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

// The operating system's form of a path: separators as '/', UTF-8.
std::string fileNativePath(const wchar_t* path);
// The wide form of a path the operating system returned.
CXString fileFromNativePath(const std::string& path);

bool fileExists(const wchar_t* path);  // a file or a folder exists at path
bool fileIsDirectory(const wchar_t* path);
// Deletes a file (never a folder); false when none was deleted.
bool fileDelete(const wchar_t* path);
// Creates a folder; with `recursive` its missing parents too. True when it exists afterwards.
bool fileCreateDirectory(const wchar_t* path, bool recursive = true);
// Removes a folder. With `recursive` the whole tree goes (files and sub-folders); without it,
// `deleteFiles` first deletes the files directly inside, and the folder is removed only if it is
// empty then. Symbolic links inside are removed, never followed. True when the folder is gone
// afterwards; false when `path` is no folder or the folder remains. `reserved` is kept for the
// library's callers and ignored.
bool fileRemoveDirectory(const wchar_t* path, bool deleteFiles, bool recursive,
                         const void* reserved = nullptr);

// The system's temporary folder, ending with a separator ("/tmp/" when the system names none).
CXString fileGetTempFolder();
// Creates a new, uniquely named folder (readable by the current user only) under the temporary
// folder whose name starts with `baseName` (may be empty; separators in it become '_') and
// returns its path; with `slashTerminate` the path ends with a separator. The name is chosen and
// the folder created in one step, so concurrent callers and other processes never share one.
// Empty on failure. The caller owns the folder and removes it.
CXString fileCreateTmpFolder(const wchar_t* baseName, bool slashTerminate);
// A path in the temporary folder, not yet existing, built from the file-name part of `name`: its
// extension is kept and '_' with 16 random hexadecimal digits is inserted before it
// ("LumoraTmp.skp" -> "/tmp/LumoraTmp_0f3a...skp"). The name is not reserved: whoever creates
// the file first gets it. Empty on failure. `flags` is kept for the library's callers.
CXString fileCreateTmpName(const wchar_t* name, int flags = 0);

// Path splitting. "C:\a\b.txt": StripName -> "C:\a\" (folder with its trailing separator),
// StripPath -> "b.txt", StripPathAndExtension -> "b", GetExtension -> ".txt" (empty when the
// file name has no '.').
CXString fileStripName(const wchar_t* path);
CXString fileStripPath(const wchar_t* path);
CXString fileStripPathAndExtension(const wchar_t* path);
CXString fileGetExtension(const wchar_t* path);
// Appends a separator unless the path already ends with '/' or '\' (an empty path stays empty).
// The separator appended is the last one the path uses, '\' when it has none.
CXString fileSlashTerminate(const wchar_t* path);
// An absolute form of `path`: kept when already absolute (starting with a separator), otherwise
// joined to `baseDirectory`, or to the current directory when that is empty. "." and ".." are
// resolved by name (symbolic links are not consulted), separators become '/', and a trailing
// separator is kept. Empty for an empty path.
CXString fileMakeAbsolutePath(const wchar_t* path, const wchar_t* baseDirectory);
// Number of files directly inside folder (with `recursive`, in its whole tree); folders are not
// counted. 0 when the folder does not exist.
int fileGetFileCount(const wchar_t* folder, bool recursive);
// Whether two paths name the same existing file (same device and inode), or, when `compareNames`
// is true and either does not exist, the same normalised path ignoring case.
bool fileIsSameFile(const wchar_t* a, const wchar_t* b, bool compareNames = false);

// A name not yet in `used`: `baseName` itself when free, otherwise baseName followed by "_1",
// "_2", ... (the first free one). A used name that carries an extension also takes its stem
// ("wood.jpg" takes "wood"), so a unique stem given an extension never repeats a used file name.
// Comparison ignores case when `caseSensitive` is false. `maxLength` (-1 for no limit) cuts
// baseName so that the result fits. The result is not added to `used`.
CXString GetUniqueName(const CHashTable<CXString>& used, const CXString& baseName, int maxLength,
                       bool caseSensitive);

}  // namespace mesharo
