# What the Windows adapters' build needs beyond their sources: the libraries of the console,
# the random source and the NT calls of the file system; paths as Windows users write them
# ("C:\BBS\MAILMEND.LOG", platform/file_system.h).
target_link_libraries(mailmend_windows PUBLIC bcrypt ntdll)
target_compile_definitions(mailmend_platform PUBLIC MAILMEND_DOS_PATHS)
