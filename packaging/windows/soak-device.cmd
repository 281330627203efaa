@echo off
rem A night's soak run of one device for Windows' Task Scheduler. Copy it beside
rem tolvane-soak.exe, set DEVICE and the folders below, and register it in an administrator's
rem Command Prompt to run every evening at 20:00:
rem   schtasks /Create /TN "Tolvane soak device 3" /SC DAILY /ST 20:00 /RU SYSTEM /RL HIGHEST /TR C:\Tolvane\soak-device.cmd
rem The logs and the JSON summary go to LOGS, the program's output to tolvane-soak.txt beside
rem them, the metrics to windows_exporter's textfile collector, and the exit status is the
rem task's "Last Run Result". --duration ends the run with its final log: keep the task's
rem "Stop the task if it runs longer than" limit above it, as a task that is stopped is killed
rem without its final log.
setlocal
set DEVICE=3
set LOGS=C:\TolvaneLogs\%DEVICE%
set METRICS=C:\Program Files\windows_exporter\textfile_inputs
if not exist "%LOGS%" mkdir "%LOGS%"
"%~dp0tolvane-soak.exe" --device %DEVICE% --duration 10h --log-dir "%LOGS%" ^
  --json "%LOGS%\summary.json" --metrics-file "%METRICS%\tolvane-soak-%DEVICE%.prom" ^
  >> "%LOGS%\tolvane-soak.txt" 2>&1
exit /b %ERRORLEVEL%
