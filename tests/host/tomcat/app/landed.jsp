<%@ page session="false" contentType="text/html; charset=UTF-8" trimDirectiveWhitespaces="true" %>
<!DOCTYPE html>
<html>
<head><title>landed</title></head>
<body>
<p id="where">the script did not run</p>
<script>document.getElementById("where").textContent = "landed at " + location.href;</script>
</body>
</html>
