-----------------------------------------------------------------------------------------------------------------------
-- <Info>Put here script description</Info>
-----------------------------------------------------------------------------------------------------------------------
-- A telemetry analysis script. The viewer calls the three functions below for one counter:
--   K3_Telemetry_Init        when the script starts and again for every new window of data;
--   K3_Telemetry_Push_Sample once for every sample of the counter inside the window, in time order;
--   K3_Telemetry_Get_Report  about twice a second, to show the report.
-- Give every local value its starting value inside K3_Telemetry_Init: the values a window leaves behind must not
-- leak into the next one.
-----------------------------------------------------------------------------------------------------------------------

local iK3_Context   = 0
local iK3_Max       = 0
local iK3_Min       = 0
local sK3_Name      = ""
local sReport       = ""
local uSamplesCount = 0

-----------------------------------------------------------------------------------------------------------------------
-- Starts a new analysis.
--   iContext: context value of the viewer; keep it unchanged for time formatting later
--   sName:    name of the counter
--   iMin:     expected minimum of the counter's values (double)
--   iMax:     expected maximum of the counter's values (double)
-----------------------------------------------------------------------------------------------------------------------
function K3_Telemetry_Init(iContext, sName, iMin, iMax)
    iK3_Context   = iContext
    sK3_Name      = sName
    iK3_Min       = iMin
    iK3_Max       = iMax
    sReport       = ""
    uSamplesCount = 0
end

-----------------------------------------------------------------------------------------------------------------------
-- Takes one sample of the counter.
--   iTime:  time of the sample in 100 ns ticks from the stream start (10 000 000 ticks per second)
--   iValue: value of the sample (double)
-----------------------------------------------------------------------------------------------------------------------
function K3_Telemetry_Push_Sample(iTime, iValue)
    uSamplesCount = uSamplesCount + 1
end

-----------------------------------------------------------------------------------------------------------------------
-- Answers the report, called by the viewer about twice a second while the script runs. Plain text and HTML 4 tags
-- are both accepted.
-----------------------------------------------------------------------------------------------------------------------
function K3_Telemetry_Get_Report()
    return [[Samples processed: ]] .. tostring(uSamplesCount)
end

-----------------------------------------------------------------------------------------------------------------------
-- The viewer also gives every script a function that turns a sample time into text. It is expensive: call it only
-- while a report is made, never for each sample.
-- sTime = K3_Telemetry_Fotmat_Time(iK3_Context, iTime)
-----------------------------------------------------------------------------------------------------------------------
