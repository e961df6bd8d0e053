@echo off
rem The real-kernel test's guest: the workload program does everything
rem (services, watch, steps, unload, second start); its exit status is ours.
echo run.cmd: start in %CD%, QVGUEST=%QVGUEST%
ver
%QVGUEST%\qvworkload.exe run %QVGUEST%
set QVRC=%ERRORLEVEL%
echo run.cmd: qvworkload exit %QVRC%
dir %QVGUEST%
exit %QVRC%
