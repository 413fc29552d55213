-- wrk script: every request sends a body of 1 KiB with METHOD (POST by default;
-- PUT for nginx's WebDAV).
wrk.method = os.getenv("METHOD") or "POST"
wrk.body = string.rep("p", 1024)
